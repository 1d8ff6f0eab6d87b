// Every kind of bad input to `apply` gets a clear message and a non-zero
// exit, the input file stays as it was and no output appears.
#include <windows.h>

#include <gtest/gtest.h>

#include <sstream>

#include "Commands.h"
#include "FileIo.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

// Appends v with the highest byte first, the order PNG uses for its integers: the shift runs 24,
// 16, 8, 0, so 13 becomes 0, 0, 0, 13.
void PutU32BE(std::vector<uint8_t> &b, uint32_t v) {
    for (int i = 3; i >= 0; --i)
        b.push_back((uint8_t)(v >> (8 * i)));
}

// The start of a PNG file: signature and header chunk (the checksum is not
// looked at before the header has been judged).
std::vector<uint8_t> PngHeader(uint32_t width, uint32_t height, uint8_t depth) {
    std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // A chunk's length counts its data alone: 4 bytes of width, 4 of height and the 5 single bytes
    // that start with the depth make 13.
    PutU32BE(b, 13);
    b.insert(b.end(), {'I', 'H', 'D', 'R'});
    PutU32BE(b, width);
    PutU32BE(b, height);
    // Colour type 0 is greyscale, for which PNG allows both 8 and 16 bits, so the depth of 16 is a
    // valid header that the host has to refuse by its own rule.
    b.insert(b.end(), {depth, 0, 0, 0, 0});
    PutU32BE(b, 0);
    return b;
}

// One row of the table; `message` is a part of the expected error text, so the wording around it
// may change freely.
struct BadInput {
    const char *what;
    std::vector<std::string> args;  // IN and OUT are prepended; {dir} is the folder
    const char *message;
};

// Gives each test a fresh folder with one good image and a set of faulty files beside it, so that
// each row can go wrong in one known way.
class BadInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        input = folder.File("in.png");
        output = folder.File("out.png");
        SavePng(MakeImage(40, 30, 3, 1), input);
        SavePng(MakeImage(40, 30, 1, 2), folder.File("mask.png"));
        // One pixel wider than the image, the smallest difference the size check has to notice.
        SavePng(MakeImage(41, 30, 1, 2), folder.File("mask41.png"));
        WriteBytes(folder.File("16bit.png"), PngHeader(40, 30, 16));
        // These files end after the header, so the size must be refused before pixels are looked
        // for; 32768 is the first value above the limit of 32767.
        WriteBytes(folder.File("wide.png"), PngHeader(40000, 2, 8));
        WriteBytes(folder.File("tall.png"), PngHeader(2, 32768, 8));
        const std::vector<uint8_t> png = ReadBytes(input);
        // The first half keeps the signature and header whole, so the damage shows only once the
        // image data is read.
        WriteBytes(folder.File("cut.png"), std::vector<uint8_t>(png.begin(), png.begin() + png.size() / 2));
        WriteBytes(folder.File("text.png"), {'h', 'e', 'l', 'l', 'o'});
        const std::string script = "{\"event\":\"Wvr \",\"items\":{\"UndA\":\"Wrap\"}}";
        WriteBytes(folder.File("bad.json"), std::vector<uint8_t>(script.begin(), script.end()));
        // Well formed, so only the event can be the reason for refusing it.
        const std::string other = "{\"event\":\"Blur\",\"items\":{}}";
        WriteBytes(folder.File("other.json"), std::vector<uint8_t>(other.begin(), other.end()));
        // The command runs inside this process, so the variable is set here and keeps the settings
        // file within the test's folder.
        SetEnvironmentVariableW(L"WAVER_SETTINGS_FILE", Utf8ToWide(folder.File("settings.bin")).c_str());
    }
    // Null removes the variable; the folder it points into is deleted right after this, with the
    // fixture's members.
    void TearDown() override { SetEnvironmentVariableW(L"WAVER_SETTINGS_FILE", nullptr); }

    TempFolder folder;
    std::string input, output;
};

TEST_F(BadInputTest, EachGetsItsMessage) {
    const std::string d = folder.Path() + "\\";
    // The expected numbers follow from the fixture: the selection 30,0,20,10 ends at column 30 +
    // 20 = 50, beyond the image's 40.
    const BadInput cases[] = {
        {"16-bit image", {d + "16bit.png", "OUT"}, "16-bit PNGs are not supported"},
        {"too wide", {d + "wide.png", "OUT"}, "40000 x 2 pixels; at most 32767"},
        {"too tall", {d + "tall.png", "OUT"}, "2 x 32768 pixels; at most 32767"},
        {"truncated", {d + "cut.png", "OUT"}, "damaged or truncated"},
        {"not a PNG", {d + "text.png", "OUT"}, "not a PNG file"},
        {"missing input", {d + "none.png", "OUT"}, "none.png: cannot open"},
        {"mask of another size", {"IN", "OUT", "--mask", d + "mask41.png"},
         "the mask is 41 x 30 pixels but the image is 40 x 30"},
        {"bad script", {"IN", "OUT", "--script", d + "bad.json"}, "\"UndA\" must be"},
        {"missing script", {"IN", "OUT", "--script", d + "none.json"}, "none.json: cannot open"},
        {"script for another filter", {"IN", "OUT", "--script", d + "other.json"}, "event 'Blur'"},
        {"bad points", {"IN", "OUT", "--points", "0,1 0"}, "--points: expected"},
        {"bad edge", {"IN", "OUT", "--edge", "mirror"}, "--edge must be wrap or repeat"},
        {"script and points", {"IN", "OUT", "--script", d + "bad.json", "--points", "0,1 0,128"},
         "cannot be combined"},
        {"selection outside", {"IN", "OUT", "--select", "30,0,20,10"}, "reaches outside the 40 x 30 image"},
        {"selection malformed", {"IN", "OUT", "--select", "1,2,3"}, "--select wants X,Y,W,H"},
        {"empty selection", {"IN", "OUT", "--select", "1,2,0,3"}, "--select wants X,Y,W,H"},
        {"output is the input", {"IN", "IN"}, "would replace the input"},
        {"output folder missing", {"IN", d + "none\\out.png"}, "its folder does not exist"},
        {"record folder missing", {"IN", "OUT", "--record", d + "none\\r.json"}, "its folder does not exist"},
        {"unknown option", {"IN", "OUT", "--fast"}, "unknown option --fast"},
        {"one file", {"IN"}, "needs an input and an output"},
        {"no module", {"IN", "OUT", "--plugin", d}, "no filter modules"},
    };
    // Read once before the first row, so a change made by any row shows up against the untouched
    // file.
    const std::vector<uint8_t> before = ReadBytes(input);
    for (const BadInput &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args;
        // Only an argument that is exactly IN or OUT is replaced by a path; the others are passed
        // on as written.
        for (const std::string &a : c.args)
            args.push_back(a == "IN" ? input : a == "OUT" ? output : a);
        std::ostringstream out, err;
        EXPECT_NE(RunApplyCommand(args, out, err), 0);
        EXPECT_NE(err.str().find(c.message), std::string::npos) << "message: " << err.str();
        EXPECT_EQ(ReadBytes(input), before);
        // The rows share one output path, so a file left by one row would fail the rows after it
        // too.
        EXPECT_FALSE(FileExists(output));
    }
}

}  // namespace
