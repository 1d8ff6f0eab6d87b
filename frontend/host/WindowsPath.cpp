#include "host/WindowsPath.h"

#include <limits.h>
#include <stdlib.h>

#include "TextRules.h"

std::string WindowsPath(const std::string &unixPath) {
    char resolved[PATH_MAX];
    if (!realpath(unixPath.c_str(), resolved))
        return std::string();
    std::string out = "Z:";
    const std::string path = resolved;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start + 1);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start + 1, end - start - 1);
        // Windows drops trailing dots and spaces and refuses these
        // characters; such a name would reach another file or none.
        if (part.empty() || part.back() == '.' || part.back() == ' ' ||
            part.find_first_of("\\:*?\"<>|") != std::string::npos)
            return std::string();
        // The host reads its arguments and paths as UTF-8 (it runs in a
        // UTF-8 locale): other bytes would reach another name.
        for (unsigned char c : part)
            if (c < 0x20)
                return std::string();
        if (!IsUtf8(part))
            return std::string();
        out += "\\" + part;
        start = end;
    }
    return out == "Z:" ? std::string("Z:\\") : out;
}
