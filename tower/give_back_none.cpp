// The signal policy of a system without signals to speak of (the browser): nothing to install;
// exit() still gives every port back through the registry's own exit hook.
#include <cstdlib>

#include "tower/give_back.h"

void give_back_install_handlers() {}

void give_back_end_as_signalled(int sig) {
  std::_Exit(128 + sig);
}
