#include "run/events.hpp"
#include "run/settings.hpp"
#include "run/worker.hpp"
