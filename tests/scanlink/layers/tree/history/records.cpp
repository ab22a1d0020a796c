#include "ports/identity.hpp"
#include "scan_models.hpp"
#include "sys/host.hpp"
#include "commands/command_host.hpp"
