// Where the host application finds things.
#include "Paths.h"

const char *DefaultPluginFolder() { return WAVER_DEFAULT_PLUGIN_DIR; }
