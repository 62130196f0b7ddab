// JSON text as pelkodfu writes it: string literals that stay valid UTF-8 whatever bytes a board or a
// file name brings. Shared by the reports and the --log record.
#pragma once

#include <string>

// A JSON string literal, quotes included, valid UTF-8 whatever text holds: control bytes and DEL as
// \u00NN, bytes that do not form UTF-8 as the text \xNN.
std::string json_string(const std::string& text);
