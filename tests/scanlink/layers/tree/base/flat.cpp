#include "labels.hpp"
#include "base/text.hpp"
