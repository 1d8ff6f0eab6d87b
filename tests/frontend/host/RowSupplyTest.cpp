// A single file's rows handed to the host as the filter asks for them: the
// destination rows hold the source (or what the filter wrote) once asked
// for, source rows above the requests go back to the system, and rows that
// went are decoded again when a filter asks for them once more.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "host/RowSupply.h"
#include "TestSupport.h"

namespace {

const size_t kRowBytes = 512 << 10;  // 16 MB, what goes back at once, is 32 rows
const int32_t kRows = 64;

uint8_t Pattern(int32_t row) { return (uint8_t)(row * 3 + 1); }

bool RowIs(const SharedImage &file, int32_t row, uint8_t value) {
    const uint8_t *p = file.pixels + (size_t)row * kRowBytes;
    for (size_t i = 0; i < kRowBytes; i += 4096)
        if (p[i] != value || p[kRowBytes - 1] != value)
            return false;
    return true;
}

// A streamed file's two files, whose pages are taken as rows are written.
bool MakeStreamedFiles(SharedImage *source, SharedImage *dest, std::string *error) {
    return CreateSharedImage(kRows * kRowBytes, "source", source, error, false) &&
           CreateSharedImage(kRows * kRowBytes, "dest", dest, error, false);
}

uint64_t BytesHeld(const SharedImage &file) {
    struct stat st;
    return fstat(file.fd, &st) == 0 ? (uint64_t)st.st_blocks * 512 : 0;
}

TEST(RowSupplyTest, RowsAreFilledWhenAskedForAndTheSourceGoesBehind) {
    // In the shared folder the runs use (a memory file system, which frees
    // a file's pages on request wherever it runs).
    SharedImage source, dest;
    std::string error;
    ASSERT_TRUE(CreateSharedImage(kRows * kRowBytes, "source", &source, &error)) << error;
    ASSERT_TRUE(CreateSharedImage(kRows * kRowBytes, "dest", &dest, &error, false)) << error;
    for (int32_t r = 0; r < kRows; ++r)
        memset(source.pixels + (size_t)r * kRowBytes, Pattern(r), kRowBytes);
    RowSupply supply;
    BeginRowSupply(&supply, &source, &dest, kRowBytes, kRows, kRows);
    std::vector<std::pair<int32_t, int32_t>> decoded;
    supply.decodeAgain = [&](int32_t first, int32_t end, std::string *) {
        decoded.push_back({first, end});
        for (int32_t r = first; r < end; ++r)
            memset(source.pixels + (size_t)r * kRowBytes, Pattern(r), kRowBytes);
        return true;
    };
    // The destination takes no memory until rows are asked for.
    EXPECT_LT(BytesHeld(dest), kRowBytes);

    // The rows asked for, and (once the work ahead is done) the next band.
    ASSERT_TRUE(SupplyRows(&supply, 0, 8, &error)) << error;
    for (int32_t r = 0; r < 8; ++r)
        EXPECT_TRUE(RowIs(dest, r, Pattern(r))) << r;
    EndRowSupply(&supply);
    for (int32_t r = 8; r < 16; ++r)
        EXPECT_TRUE(RowIs(dest, r, Pattern(r))) << r;
    EXPECT_LT(BytesHeld(dest), 17 * kRowBytes);
    // What the filter writes stays.
    memset(dest.pixels, 0xee, 8 * kRowBytes);

    // Far enough down, the rows above go from the source, after the
    // destination rows never asked for got them.
    ASSERT_TRUE(SupplyRows(&supply, 40, 48, &error)) << error;
    EndRowSupply(&supply);
    // What stays is the rows from 40 on, and at most the edges of the
    // range, where the file system may keep a large page.  (Measured before
    // the rows that went are read: reading them takes pages again.)
    EXPECT_LT(BytesHeld(source), (kRows - 40) * kRowBytes + (4u << 20));
    EXPECT_TRUE(RowIs(source, 0, 0));
    EXPECT_TRUE(RowIs(source, 39, 0));
    EXPECT_TRUE(RowIs(source, 40, Pattern(40)));
    EXPECT_TRUE(RowIs(dest, 7, 0xee));
    for (int32_t r = 8; r < 48; ++r)
        EXPECT_TRUE(RowIs(dest, r, Pattern(r))) << r;

    // Rows that went are decoded again; filled destination rows are kept.
    ASSERT_TRUE(SupplyRows(&supply, 4, 12, &error)) << error;
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0], std::make_pair(4, 40));
    EXPECT_TRUE(RowIs(source, 4, Pattern(4)));
    EXPECT_TRUE(RowIs(dest, 4, 0xee));

    ASSERT_TRUE(FillRemainingRows(&supply, &error)) << error;
    for (int32_t r = 48; r < kRows; ++r)
        EXPECT_TRUE(RowIs(dest, r, Pattern(r))) << r;

    // A failed decode fails the request with its reason.
    ASSERT_TRUE(SupplyRows(&supply, 60, 64, &error)) << error;
    supply.decodeAgain = [](int32_t, int32_t, std::string *why) {
        *why = "in.png: cannot be read: gone";
        return false;
    };
    EXPECT_FALSE(SupplyRows(&supply, 0, 4, &error));
    EXPECT_EQ(error, "in.png: cannot be read: gone");
    ReleaseSharedImage(&source);
    ReleaseSharedImage(&dest);
}

// A streamed file: requests wait for the decoder, finished rows go to the
// encoder, which gives them back, and a failure anywhere ends every wait.
TEST(RowSupplyTest, StreamedRowsWaitForTheDecoderAndGoToTheEncoder) {
    SharedImage source, dest;
    std::string error;
    ASSERT_TRUE(MakeStreamedFiles(&source, &dest, &error)) << error;
    RowSupply supply;
    BeginRowSupply(&supply, &source, &dest, kRowBytes, kRows, 0);
    // A decoder slower than the requests, which puts each row into the
    // files the supply says: a request that did not wait for it would hand
    // over rows it has not written yet.
    std::thread decoder([&] {
        for (int32_t r = 0; r < kRows; r += 4) {
            usleep(5000);
            bool destToo = false;
            std::string why;
            if (!AwaitRoomToDecode(&supply, r + 4, &destToo, &why))
                return;
            for (int32_t k = r; k < r + 4; ++k)
                for (SharedImage *file : {&source, &dest})
                    if (file == &source || destToo)
                        memset(file->pixels + (size_t)k * kRowBytes, Pattern(k), kRowBytes);
            RowsDecoded(&supply, r + 4, destToo);
        }
    });
    // The encoder's side, waiting for finished rows and giving them back.
    bool encoderGotAll = false;
    std::thread encoder([&] {
        std::string why;
        encoderGotAll = AwaitFinishedRows(&supply, 40, &why);
        for (int32_t r = 0; encoderGotAll && r < 40; ++r)
            encoderGotAll = RowIs(dest, r, r < 8 ? 0xee : Pattern(r));
        GiveBackRows(&supply, 40);
        encoderGotAll = encoderGotAll && AwaitFinishedRows(&supply, kRows, &why);
    });
    ASSERT_TRUE(SupplyRows(&supply, 0, 8, &error)) << error;
    for (int32_t r = 0; r < 8; ++r)
        EXPECT_TRUE(RowIs(dest, r, Pattern(r))) << r;
    memset(dest.pixels, 0xee, 8 * kRowBytes);  // what the filter wrote
    ASSERT_TRUE(SupplyRows(&supply, 32, 40, &error)) << error;
    // Rows above 40 that were never asked for get the source's first.
    ASSERT_TRUE(FinishRows(&supply, 40, &error)) << error;
    ASSERT_TRUE(FillRemainingRows(&supply, &error)) << error;
    encoder.join();
    decoder.join();
    EXPECT_TRUE(encoderGotAll);
    for (int32_t r = 40; r < kRows; ++r)
        EXPECT_TRUE(RowIs(dest, r, Pattern(r))) << r;
    // The rows the encoder gave back hold no memory now.
    EXPECT_LT(BytesHeld(dest), (kRows - 40) * kRowBytes + (4u << 20));
    EndRowSupply(&supply);

    // A decoder that fails ends a request for rows it never reached, and
    // a failed run ends the encoder's wait, each with its reason.
    BeginRowSupply(&supply, &source, &dest, kRowBytes, kRows, 16);
    std::thread failing([&] {
        usleep(20000);
        DecodeFailed(&supply, "in.jpg: cannot be read: premature end");
    });
    EXPECT_FALSE(SupplyRows(&supply, 8, 24, &error));
    EXPECT_EQ(error, "in.jpg: cannot be read: premature end");
    failing.join();
    std::thread failRun([&] {
        usleep(20000);
        FailRows(&supply, "out.jpg: cannot write: No space left on device");
        FailRows(&supply, "a later reason");
    });
    EXPECT_FALSE(AwaitFinishedRows(&supply, 1, &error));
    EXPECT_EQ(error, "out.jpg: cannot write: No space left on device");
    failRun.join();
    EndRowSupply(&supply);
    ReleaseSharedImage(&source);
    ReleaseSharedImage(&dest);
}

// Rows decoded before the filter's first request (while Wine starts) go
// into the source only, and into the destination when asked for; from the
// first request on the decoder is told to write both.
TEST(RowSupplyTest, RowsDecodedBeforeTheFirstRequestTakeTheirMemoryOnce) {
    SharedImage source, dest;
    std::string error;
    ASSERT_TRUE(MakeStreamedFiles(&source, &dest, &error)) << error;
    RowSupply supply;
    BeginRowSupply(&supply, &source, &dest, kRowBytes, kRows, 0);
    const auto Decode = [&](int32_t first, int32_t end, bool expectDest) {
        for (int32_t r = first; r < end; ++r) {
            bool destToo = !expectDest;
            ASSERT_TRUE(AwaitRoomToDecode(&supply, r + 1, &destToo, &error)) << error;
            ASSERT_EQ(destToo, expectDest) << r;
            memset(source.pixels + (size_t)r * kRowBytes, Pattern(r), kRowBytes);
            if (destToo)
                memset(dest.pixels + (size_t)r * kRowBytes, Pattern(r), kRowBytes);
            RowsDecoded(&supply, r + 1, destToo);
        }
    };
    Decode(0, 32, false);
    EXPECT_LT(BytesHeld(dest), kRowBytes);
    EXPECT_GE(BytesHeld(source), 32 * kRowBytes);
    ASSERT_TRUE(SupplyRows(&supply, 0, 8, &error)) << error;
    EndRowSupply(&supply);
    for (int32_t r = 0; r < 16; ++r)  // the band asked for and the next one
        EXPECT_TRUE(RowIs(dest, r, Pattern(r))) << r;
    memset(dest.pixels, 0xee, 8 * kRowBytes);  // what the filter wrote
    // The filter goes on down as the decoder does, a band behind it.
    for (int32_t top = 24; top < kRows; top += 8) {
        ASSERT_TRUE(SupplyRows(&supply, top, top + 8, &error)) << error;
        if (top + 16 <= kRows)
            Decode(top + 8, top + 16, true);
    }
    // Rows never asked for (16 to 24) get the source's at the end; the
    // filter's rows stay.
    ASSERT_TRUE(FillRemainingRows(&supply, &error)) << error;
    for (int32_t r = 0; r < kRows; ++r)
        EXPECT_TRUE(RowIs(dest, r, r < 8 ? 0xee : Pattern(r))) << r;
    EndRowSupply(&supply);
    ReleaseSharedImage(&source);
    ReleaseSharedImage(&dest);
}

// An encoder that gives rows back holds the filter's requests to a window
// ahead of it, so that the rows between them do not pile up; one that
// stops moving lets them go.
TEST(RowSupplyTest, AnEncoderFarBehindHoldsTheFilterBack) {
    const size_t rowBytes = 4096;
    const int32_t rows = 8192;  // 32 MB: pieces of 2 MB, 512 rows each
    SharedImage source, dest;
    std::string error;
    ASSERT_TRUE(CreateSharedImage(rows * rowBytes, "source", &source, &error, false)) << error;
    ASSERT_TRUE(CreateSharedImage(rows * rowBytes, "dest", &dest, &error, false)) << error;
    RowSupply supply;
    BeginRowSupply(&supply, &source, &dest, rowBytes, rows, rows);
    ASSERT_LT(supply.behindRows, rows - 1024);
    ASSERT_TRUE(SupplyRows(&supply, 0, 512, &error)) << error;
    ASSERT_TRUE(FinishRows(&supply, 512, &error)) << error;
    GiveBackRows(&supply, 0);  // the encoder gives rows back, and is at row 0
    // The encoder moves on while the filter asks for rows far below it.
    std::atomic<bool> asked{false};
    std::thread encoder([&] {
        for (int32_t at = 0; at <= rows && !asked; at += 64) {
            usleep(2000);
            std::lock_guard<std::mutex> hold(supply.lock);
            supply.finished = std::max(supply.finished, at);
        }
    });
    std::thread giver([&] {
        for (int32_t at = 64; !asked; at += 64) {
            usleep(2000);
            GiveBackRows(&supply, at);
        }
    });
    const int32_t bottom = rows - 256;
    ASSERT_TRUE(SupplyRows(&supply, bottom - 256, bottom, &error)) << error;
    int32_t encodedWhenLetGo = 0;
    {
        std::lock_guard<std::mutex> hold(supply.lock);
        encodedWhenLetGo = supply.encoded;
    }
    asked = true;
    encoder.join();
    giver.join();
    EXPECT_GE(encodedWhenLetGo, bottom - supply.behindRows);
    EndRowSupply(&supply);

    // An encoder that stands still does not hold the filter for good.
    BeginRowSupply(&supply, &source, &dest, rowBytes, rows, rows);
    GiveBackRows(&supply, 0);
    EXPECT_TRUE(SupplyRows(&supply, rows - 64, rows, &error)) << error;
    EndRowSupply(&supply);
    ReleaseSharedImage(&source);
    ReleaseSharedImage(&dest);
}

}  // namespace
