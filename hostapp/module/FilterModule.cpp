#include "module/FilterModule.h"

#include <windows.h>

#include "module/ModuleFile.h"
#include "win32/Text.h"

bool LoadFilterModule(const std::string &path, FilterModule *module, std::string *error) {
    *module = FilterModule();
    module->path = path;
    if (!ReadModuleInfo(path, &module->info, error))
        return false;
    // The module's folder is searched for the libraries it imports, so a
    // module next to its own copy of the utility library finds that copy.
    HMODULE library = LoadLibraryExW(Utf8ToWide(path).c_str(), nullptr,
                                     LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!library) {
        *error = "cannot load the module: " + SystemErrorText(GetLastError());
        return false;
    }
    FARPROC entry = GetProcAddress(library, module->info.entryName.c_str());
    if (!entry) {
        *error = "the module does not export its entry point " + module->info.entryName;
        FreeLibrary(library);
        return false;
    }
    module->library = library;
    module->entry = (FilterEntryProc)(void *)entry;
    return true;
}

void UnloadFilterModule(FilterModule *module) {
    if (module->library)
        FreeLibrary((HMODULE)module->library);
    module->library = nullptr;
    module->entry = nullptr;
}
