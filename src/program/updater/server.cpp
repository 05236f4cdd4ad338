// Compiled into each program on its own, with that program's update server.
#include "program/updater/updater.h"

#ifndef PELMORADIN_UPDATE_SERVER
#error "PELMORADIN_UPDATE_SERVER must name the update server's HTTPS origin"
#endif

namespace pelmoradin {

const char* UpdateServer() { return PELMORADIN_UPDATE_SERVER; }

}  // namespace pelmoradin
