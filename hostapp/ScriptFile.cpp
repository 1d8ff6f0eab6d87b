// Reading a script file.  The parsing is Script.cpp's, which reads no files,
// so that the same code can be checked natively on bytes from anywhere.
#include "Script.h"

#include "FileIo.h"

bool LoadScriptFile(const std::string &path, Script *script, std::string *error) {
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(path, &bytes, error))
        return false;
    return ParseScript(std::string(bytes.begin(), bytes.end()), path, script, error);
}
