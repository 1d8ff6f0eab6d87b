// The version information (US English, Windows Latin-1), read through the
// system's version functions from the module file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WaverModule.h"

namespace {

// MAKELANGID shifts the sublanguage left by ten bits, so this is 1 << 10 | 9 = 0x0409, the same
// language number that begins the table name in StringValue.
const WORD kEnglishUS = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

// Gives the whole version block, or an empty vector if the size query returns 0 or the read fails,
// so each caller checks empty() first. VerQueryValueW returns pointers into this buffer, which
// must therefore outlive them.
std::vector<unsigned char> VersionInfo() {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(kWaverModulePath, &ignored);
    std::vector<unsigned char> info(size);
    if (!size || !GetFileVersionInfoW(kWaverModulePath, 0, size, info.data()))
        info.clear();
    return info;
}

// A string value of the US English, code page 1252 table; "(missing)" if absent.
std::wstring StringValue(std::vector<unsigned char> &info, const wchar_t *name) {
    // The table is named by language and code page in hexadecimal: 0409, then 04E4 = 1252.
    std::wstring path = std::wstring(L"\\StringFileInfo\\040904E4\\") + name;
    wchar_t *value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(info.data(), path.c_str(), (void **)&value, &length) || !value)
        return L"(missing)";
    std::wstring s(value, length);
    // The reported length can take in the terminating null, which would make an equal text compare
    // unequal. Without a null, find gives npos and the whole string is kept.
    return s.substr(0, s.find(L'\0'));
}

TEST(VersionInfo, IsOnlyInUSEnglish) {
    EXPECT_EQ(ResourceLanguages(kTypeVersion, 1), std::vector<WORD>{kEnglishUS});
}

TEST(VersionInfo, FixedInfoHoldsTheVersionsAndKind) {
    std::vector<unsigned char> info = VersionInfo();
    ASSERT_FALSE(info.empty()) << "no version information in " << kWaverModulePath;
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", (void **)&fixed, &length));
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // MAKELONG takes the low word first, so the parts read backwards: MAKELONG(6, 5) is
    // 0x00050006, major 5 and minor 6.
    EXPECT_EQ(fixed->dwFileVersionMS, (DWORD)MAKELONG(6, 5)) << "5.6";
    EXPECT_EQ(fixed->dwFileVersionLS, (DWORD)MAKELONG(27, 32)) << "32.27";
    EXPECT_EQ(fixed->dwProductVersionMS, (DWORD)MAKELONG(0, 3)) << "3.0";
    EXPECT_EQ(fixed->dwProductVersionLS, (DWORD)MAKELONG(4, 144)) << "144.4";
    EXPECT_EQ(fixed->dwFileFlags, 1u);
    EXPECT_EQ(fixed->dwFileOS, (DWORD)VOS__WINDOWS32);
    EXPECT_EQ(fixed->dwFileType, (DWORD)VFT_DLL);
}

TEST(VersionInfo, TranslationIsUSEnglishLatin1) {
    std::vector<unsigned char> info = VersionInfo();
    ASSERT_FALSE(info.empty());
    WORD *translation = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                               (void **)&translation, &length));
    // The length is in bytes here: one pair is two WORDs, which keeps both reads below within the
    // value.
    ASSERT_EQ(length, 4u) << "one language and code page pair";
    EXPECT_EQ(translation[0], kEnglishUS);
    EXPECT_EQ(translation[1], 1252);
}

TEST(VersionInfo, StringValues) {
    std::vector<unsigned char> info = VersionInfo();
    ASSERT_FALSE(info.empty());
    struct Value {
        const wchar_t *name;
        const wchar_t *text;  // null: our own text, which must be present
    } const values[] = {
        {L"FileVersion", L"3.0.4"},          {L"ProductVersion", L"3.0.4"},
        {L"InternalName", L"Waver"},         {L"OriginalFilename", L"Waver4K.4KF"},
        {L"CompanyName", nullptr},           {L"FileDescription", nullptr},
        {L"ProductName", nullptr},           {L"LegalCopyright", nullptr},
    };
    // A null text only requires some non-empty value, as StringValue reports an absent one as
    // "(missing)".
    for (const Value &v : values) {
        SCOPED_TRACE(std::string(v.name, v.name + wcslen(v.name)));
        std::wstring text = StringValue(info, v.name);
        if (v.text)
            EXPECT_EQ(text, v.text);
        else
            EXPECT_TRUE(text != L"(missing)" && !text.empty());
    }
    // The build's version (cmake/Version.cmake), which `waver --version`
    // prints and a package carries, is the module's own.
    const std::string build = WAVER_TEST_VERSION;
    // The table above also pins ProductVersion to 3.0.4, so a new build version needs that entry
    // changed too. Widening char by char suits ASCII text only.
    EXPECT_EQ(StringValue(info, L"ProductVersion"), std::wstring(build.begin(), build.end()));
}

}  // namespace
