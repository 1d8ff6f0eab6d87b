// The built filter module, loaded once for the resource tests.  The tests run
// in the build's bin folder; the module lives in the plug-in folder beside it.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

static const wchar_t kWaverModulePath[] = L"..\\plugins\\Waver4K.4kf";

// Resource types, for the wide resource functions.
static const LPCWSTR kTypeDialog = MAKEINTRESOURCEW(5);
static const LPCWSTR kTypeString = MAKEINTRESOURCEW(6);
static const LPCWSTR kTypeVersion = MAKEINTRESOURCEW(16);

// The loaded module, or null (the tests then fail on it).
HMODULE WaverModule();

// The bytes of resource (type, id) in language exactly lang; empty when the
// module has no such resource.
std::vector<unsigned char> ResourceBytes(LPCWSTR type, WORD id, WORD lang);

// The languages the module carries resource (type, id) in.
std::vector<WORD> ResourceLanguages(LPCWSTR type, WORD id);
