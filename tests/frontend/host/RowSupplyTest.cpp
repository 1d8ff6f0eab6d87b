// A single file's rows handed to the host as the filter asks for them: the
// destination rows hold the source (or what the filter wrote) once asked
// for, source rows above the requests go back to the system, and rows that
// went are decoded again when a filter asks for them once more.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "host/RowSupply.h"
#include "TestSupport.h"

namespace {

const size_t kRowBytes = 512 << 10;  // 16 MB, what goes back at once, is 32 rows
const int32_t kRows = 64;

uint8_t Pattern(int32_t row) { return (uint8_t)(row * 3 + 1); }

// A request for rows top <= row < bottom, of which the filter writes
// wholeTop <= row < wholeBottom whole.
RowsNeeded Rows(int32_t top, int32_t bottom, int32_t wholeTop = 0, int32_t wholeBottom = 0) {
    RowsNeeded rows;
    rows.top = top;
    rows.bottom = bottom;
    rows.wholeTop = wholeTop;
    rows.wholeBottom = wholeBottom;
    return rows;
}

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
    ASSERT_TRUE(SupplyRows(&supply, Rows(0, 8), &error)) << error;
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
    ASSERT_TRUE(SupplyRows(&supply, Rows(40, 48), &error)) << error;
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
    ASSERT_TRUE(SupplyRows(&supply, Rows(4, 12), &error)) << error;
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0], std::make_pair(4, 40));
    EXPECT_TRUE(RowIs(source, 4, Pattern(4)));
    EXPECT_TRUE(RowIs(dest, 4, 0xee));

    ASSERT_TRUE(FillRemainingRows(&supply, &error)) << error;
    for (int32_t r = 48; r < kRows; ++r)
        EXPECT_TRUE(RowIs(dest, r, Pattern(r))) << r;

    // A failed decode fails the request with its reason.
    ASSERT_TRUE(SupplyRows(&supply, Rows(60, 64), &error)) << error;
    supply.decodeAgain = [](int32_t, int32_t, std::string *why) {
        *why = "in.png: cannot be read: gone";
        return false;
    };
    EXPECT_FALSE(SupplyRows(&supply, Rows(0, 4), &error));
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
    ASSERT_TRUE(SupplyRows(&supply, Rows(0, 8), &error)) << error;
    for (int32_t r = 0; r < 8; ++r)
        EXPECT_TRUE(RowIs(dest, r, Pattern(r))) << r;
    memset(dest.pixels, 0xee, 8 * kRowBytes);  // what the filter wrote
    ASSERT_TRUE(SupplyRows(&supply, Rows(32, 40), &error)) << error;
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
    EXPECT_FALSE(SupplyRows(&supply, Rows(8, 24), &error));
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
    ASSERT_TRUE(SupplyRows(&supply, Rows(0, 8), &error)) << error;
    EndRowSupply(&supply);
    for (int32_t r = 0; r < 16; ++r)  // the band asked for and the next one
        EXPECT_TRUE(RowIs(dest, r, Pattern(r))) << r;
    memset(dest.pixels, 0xee, 8 * kRowBytes);  // what the filter wrote
    // The filter goes on down as the decoder does, a band behind it.
    for (int32_t top = 24; top < kRows; top += 8) {
        ASSERT_TRUE(SupplyRows(&supply, Rows(top, top + 8), &error)) << error;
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

// Destination rows the filter writes whole are never copied from the
// source, by the request, the decoder or the work ahead, but their pages
// are reserved before the request is answered (the filter's first write
// to a page without one would kill the host on a full folder); rows of a
// request that it does not write whole, and rows never asked for, still
// get the source's.
TEST(RowSupplyTest, RowsWrittenWholeAreNotCopied) {
    SharedImage source, dest;
    std::string error;
    ASSERT_TRUE(MakeStreamedFiles(&source, &dest, &error)) << error;
    RowSupply supply;
    BeginRowSupply(&supply, &source, &dest, kRowBytes, kRows, 0);
    std::atomic<bool> toldDestToo{false};
    std::thread decoder([&] {
        for (int32_t r = 0; r < kRows; ++r) {
            bool destToo = false;
            std::string why;
            if (!AwaitRoomToDecode(&supply, r + 1, &destToo, &why))
                return;
            if (destToo)
                toldDestToo = true;
            memset(source.pixels + (size_t)r * kRowBytes, Pattern(r), kRowBytes);
            RowsDecoded(&supply, r + 1, destToo);
        }
    });
    // Rows 8 to 16 and 24 to 26 are never asked for; the third band's
    // source reaches two rows above the rows it writes.
    const RowsNeeded bands[] = {Rows(0, 8, 0, 8), Rows(16, 24, 16, 24), Rows(26, 32, 28, 32),
                                Rows(32, 48, 32, 48), Rows(48, 64, 48, 64)};
    for (const RowsNeeded &band : bands) {
        SCOPED_TRACE(band.top);
        if (!SupplyRows(&supply, band, &error)) {
            ADD_FAILURE() << error;
            break;
        }
        if (band.top == 0) {
            EndRowSupply(&supply);
            EXPECT_GE(BytesHeld(dest), 8 * kRowBytes);
            for (int32_t r = 0; r < 16; ++r)
                EXPECT_TRUE(RowIs(dest, r, 0)) << r;
        }
        for (int32_t r = band.top; r < band.wholeTop; ++r)
            EXPECT_TRUE(RowIs(dest, r, Pattern(r))) << r;
        memset(dest.pixels + (size_t)band.wholeTop * kRowBytes, 0xee,
               (size_t)(band.wholeBottom - band.wholeTop) * kRowBytes);
    }
    EXPECT_TRUE(FillRemainingRows(&supply, &error)) << error;
    FailRows(&supply, "the test is over");  // a decoder still waiting ends
    decoder.join();
    EXPECT_FALSE(toldDestToo);
    for (int32_t r = 0; r < kRows; ++r) {
        const bool whole = r < 8 || (r >= 16 && r < 24) || r >= 28;
        EXPECT_TRUE(RowIs(dest, r, whole ? 0xee : Pattern(r))) << r;
    }
    EndRowSupply(&supply);
    ReleaseSharedImage(&source);
    ReleaseSharedImage(&dest);
}

// The threads of this process now.
size_t ThreadsNow() { return FolderEntries("/proc/self/task").size(); }

// Every request's follow-up runs on the one worker the supply starts with
// its first request, and EndRowSupply ends it: no thread per request, none
// left behind.
TEST(RowSupplyTest, OneWorkerFollowsEveryRequestAndEndsWithTheSupply) {
    SharedImage source, dest;
    std::string error;
    ASSERT_TRUE(MakeStreamedFiles(&source, &dest, &error)) << error;
    for (int32_t r = 0; r < kRows; ++r)
        memset(source.pixels + (size_t)r * kRowBytes, Pattern(r), kRowBytes);
    const size_t before = ThreadsNow();
    RowSupply supply;
    BeginRowSupply(&supply, &source, &dest, kRowBytes, kRows, kRows);
    for (int32_t top = 0; top < kRows; top += 4) {
        ASSERT_TRUE(SupplyRows(&supply, Rows(top, top + 4), &error)) << error;
        EXPECT_EQ(ThreadsNow(), before + 1) << top;
    }
    ASSERT_TRUE(FillRemainingRows(&supply, &error)) << error;
    EndRowSupply(&supply);
    EXPECT_EQ(ThreadsNow(), before);
    for (int32_t r = 0; r < kRows; ++r)
        EXPECT_TRUE(RowIs(dest, r, Pattern(r))) << r;
    ReleaseSharedImage(&source);
    ReleaseSharedImage(&dest);
}

// How long a test waits for what must happen at once: a bound for a
// loaded machine, never a measure of speed.
const auto kLiveness = std::chrono::seconds(20);

// Waits until `ready` holds, at most kLiveness; whether it did.
template <class Ready>
bool Eventually(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + kLiveness;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        usleep(1000);
    }
    return true;
}

// A call on a thread of its own (the host's request, or the encoder's
// wait), whose result the test reads once it is done.
struct OnThread {
    std::thread thread;
    std::atomic<bool> done{false};
    bool ok = false;
    std::string error;
    template <class Call>
    explicit OnThread(Call call) {
        thread = std::thread([this, call] {
            ok = call(&error);
            done = true;
        });
    }
    ~OnThread() {
        if (thread.joinable())
            thread.join();
    }
};

// An encoder that gives rows back holds the filter's requests to a window
// ahead of it, so that the rows between them do not pile up.  A held
// request goes exactly when the encoder gives back rows near enough, or
// when it waits for rows the filter has not finished (which it cannot get
// while the request waits): never because time passed.
TEST(RowSupplyTest, AnEncoderFarBehindHoldsTheFilterBackUntilItMovesOrWaitsForIt) {
    const size_t rowBytes = 4096;
    const int32_t rows = 8192;  // 32 MB: pieces of 2 MB, 512 rows each
    SharedImage source, dest;
    std::string error;
    ASSERT_TRUE(CreateSharedImage(rows * rowBytes, "source", &source, &error, false)) << error;
    ASSERT_TRUE(CreateSharedImage(rows * rowBytes, "dest", &dest, &error, false)) << error;
    enum Release { kGiveBackNearEnough, kAwaitUnfinishedRows, kFailTheRun };
    const struct Case {
        const char *what;
        Release release;
    } cases[] = {
        {"the encoder gives back rows up to the window", kGiveBackNearEnough},
        {"the encoder waits for rows the filter has not finished", kAwaitUnfinishedRows},
        {"the run fails", kFailTheRun},
    };
    const int32_t finished = 2048;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RowSupply supply;
        BeginRowSupply(&supply, &source, &dest, rowBytes, rows, rows);
        const int32_t window = RowsAheadOfEncoder(&supply);
        const int32_t bottom = window + 1024;
        ASSERT_LT(bottom, rows);
        ASSERT_TRUE(SupplyRows(&supply, Rows(0, 512), &error)) << error;
        ASSERT_TRUE(FinishRows(&supply, finished, &error)) << error;
        GiveBackRows(&supply, 0);  // the encoder gives rows back, and is at row 0
        std::unique_ptr<OnThread> encoder;
        {
            OnThread request([&](std::string *why) {
                return SupplyRows(&supply, Rows(bottom - 512, bottom), why);
            });
            ASSERT_TRUE(Eventually([&] { return RequestHeld(&supply); }));
            // Not yet near enough, and a wait for rows that are finished:
            // the request stays held.
            GiveBackRows(&supply, bottom - window - 1);
            std::string why;
            EXPECT_TRUE(AwaitFinishedRows(&supply, finished, &why)) << why;
            EXPECT_TRUE(RequestHeld(&supply));
            EXPECT_FALSE(request.done);
            switch (c.release) {
            case kGiveBackNearEnough:
                GiveBackRows(&supply, bottom - window);
                break;
            case kAwaitUnfinishedRows:
                encoder.reset(new OnThread([&](std::string *why) {
                    return AwaitFinishedRows(&supply, finished + 1, why);
                }));
                break;
            case kFailTheRun:
                FailRows(&supply, "out.tif: cannot write: No space left on device");
                break;
            }
            const bool letGo = Eventually([&] { return request.done.load(); });
            EXPECT_TRUE(letGo);
            if (!letGo)
                FailRows(&supply, "the test gave up");
            EXPECT_EQ(request.ok, c.release != kFailTheRun) << request.error;
            if (c.release == kFailTheRun)
                EXPECT_EQ(request.error, "out.tif: cannot write: No space left on device");
        }
        if (encoder) {
            // The filter goes on, and the encoder gets its rows.
            EXPECT_FALSE(encoder->done);
            ASSERT_TRUE(FinishRows(&supply, finished + 512, &error)) << error;
            EXPECT_TRUE(Eventually([&] { return encoder->done.load(); }));
            encoder.reset();
        }
        EndRowSupply(&supply);
    }

    // An encoder that keeps its rows (it never gave any back) holds nothing.
    RowSupply supply;
    BeginRowSupply(&supply, &source, &dest, rowBytes, rows, rows);
    OnThread request([&](std::string *why) { return SupplyRows(&supply, Rows(rows - 64, rows), why); });
    EXPECT_TRUE(Eventually([&] { return request.done.load(); }));
    EXPECT_TRUE(request.ok) << request.error;
    EXPECT_FALSE(RequestHeld(&supply));
    if (!request.done)
        FailRows(&supply, "the test gave up");
    ReleaseSharedImage(&source);
    ReleaseSharedImage(&dest);
}

}  // namespace
