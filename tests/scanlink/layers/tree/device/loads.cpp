#include "ferrix.h"
#include "scansim/pty_server.hpp"
#include "wirelane.h"
