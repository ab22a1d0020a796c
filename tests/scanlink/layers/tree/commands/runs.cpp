#include "commands/commands.hpp"
#include "device/libs.hpp"
#include "run/run.hpp"
#include "wirelane.h"
