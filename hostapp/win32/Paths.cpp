// Where the host application finds things.
#include "win32/Paths.h"

#include "TextRules.h"

const char *DefaultPluginFolder() { return WAVER_DEFAULT_PLUGIN_DIR; }

std::string ShownPath(const std::string &path) {
    if (path.size() < 3 || (path[0] != 'Z' && path[0] != 'z') || path[1] != ':' || path[2] != '\\')
        return ShownText(path);
    // Dropping only the drive and colon keeps the backslash that becomes the root slash: Z:\home\a
    // turns into /home/a.
    std::string unix = path.substr(2);
    for (char &c : unix)
        if (c == '\\')
            c = '/';
    return ShownText(unix);
}
