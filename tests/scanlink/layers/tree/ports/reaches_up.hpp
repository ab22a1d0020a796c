#pragma once

#include "device/libs.hpp"
