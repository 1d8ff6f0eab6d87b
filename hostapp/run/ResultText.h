// Readable texts for the result codes a filter run can end with.
#pragma once

#include <stdint.h>

#include <string>

#include "host/Selectors.h"

// "out of memory (-108)" and the like; every code gets a text with its number.
std::string ResultText(int16_t code);
