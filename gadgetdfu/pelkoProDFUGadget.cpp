// pelkoProDFUGadget: presents the board to a USB host through gadgetfs. Takes no options.
#include "startup.h"

int main() {
    return run_gadget();
}
