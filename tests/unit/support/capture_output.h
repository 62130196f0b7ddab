// Captures what the code under test prints on standard output and standard error, as the daemon's
// log would show it.
#pragma once

#include <string>

struct captured_output {
    std::string out;
    std::string err;
};

class output_capture {
  public:
    output_capture();  // starts redirecting fds 1 and 2 into temporary files
    ~output_capture(); // restores them if finish() was not called
    captured_output finish();

  private:
    int saved_out_ = -1, saved_err_ = -1, file_out_ = -1, file_err_ = -1;
};
