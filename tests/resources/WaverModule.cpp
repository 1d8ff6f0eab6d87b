/*
 * Loads the module on first use and hands out copies of its resources and lists of their
 * languages; with no module or no such resource the copy or list is empty.
 */
#include "WaverModule.h"

HMODULE WaverModule() {
    // A function static, so the load is tried once and a failure stays null.
    static HMODULE module = LoadLibraryW(kWaverModulePath);
    return module;
}

std::vector<unsigned char> ResourceBytes(LPCWSTR type, WORD id, WORD lang) {
    HMODULE module = WaverModule();
    HRSRC info = module ? FindResourceExW(module, type, MAKEINTRESOURCEW(id), lang) : nullptr;
    if (!info)
        return {};
    HGLOBAL loaded = LoadResource(module, info);
    const unsigned char *bytes = (const unsigned char *)LockResource(loaded);
    if (!bytes)
        return {};
    return std::vector<unsigned char>(bytes, bytes + SizeofResource(module, info));
}

static BOOL CALLBACK AddLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD lang, LONG_PTR list) {
    ((std::vector<WORD> *)list)->push_back(lang);
    // TRUE asks for the next language; FALSE would end the list early.
    return TRUE;
}

std::vector<WORD> ResourceLanguages(LPCWSTR type, WORD id) {
    std::vector<WORD> langs;
    if (HMODULE module = WaverModule())
        EnumResourceLanguagesW(module, type, MAKEINTRESOURCEW(id), AddLanguage,
                               (LONG_PTR)&langs);
    return langs;
}
