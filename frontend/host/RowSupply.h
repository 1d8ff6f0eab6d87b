// A single file's source and destination rows, handed to the host as the
// filter asks for them, and on to the encoder as they are finished.
//
// The destination does not start as a copy of the source: each destination
// row is filled from the source when the filter first asks for it, and
// source rows above the filter's requests go back to the system (the
// file's pages are freed), after their destination rows were filled.  A
// filter that asks for rows that went has them decoded again from the
// file.
//
// A streamed file goes further: its source rows arrive from a decoder
// while the filter runs (a request waits for its rows), and its
// destination rows go to an encoder as soon as the host says that the
// filter has finished with them; the encoder gives them back once it has
// read them.  So at any time the two files hold only the rows between the
// encoder and the decoder.  Every wait ends when the run fails or stops.
//
// Destination rows that the host says the filter writes whole (every
// column and channel) are never copied from the source: once a request
// has said so, rows are no longer copied ahead of the requests either
// (neither by the decoder nor for the next band), and a later request
// whose rows the filter does not write whole has its rows copied before
// it is answered.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Job.h"
#include "host/SharedImage.h"

struct RowSupply {
    SharedImage *source = nullptr, *dest = nullptr;
    size_t rowBytes = 0;
    int32_t height = 0;
    int32_t lostRows = 0;          // source rows above this one went
    std::vector<uint8_t> filled;   // a flag per destination row: holds the source or the filter's
                                   // (or will: the filter writes it whole)
    // Decodes image rows first <= row < end into the source again.
    std::function<bool(int32_t first, int32_t end, std::string *error)> decodeAgain;

    // The worker that does each request's follow-up while the host filters
    // it: started with the first request, joined by EndRowSupply.  The
    // fields after it are guarded by `workLock`; while `workPending`, the
    // worker owns lostRows and the flags of rows not yet decoded.
    std::thread worker;
    std::mutex workLock;
    std::condition_variable workChanged;
    bool workPending = false;        // a request's follow-up is handed over and not done
    bool workQuit = false;           // EndRowSupply: the worker ends once idle
    int32_t workTop = 0, workBottom = 0;  // the request it follows
    std::string aheadError;          // how the last follow-up failed

    // What the decoder, the filter and the encoder tell each other, guarded
    // by `lock`.
    std::mutex lock;
    std::condition_variable changed;
    int32_t decoded = 0;        // source rows above this one are in place
    bool requested = false;     // the filter has asked for rows
    bool writtenWhole = false;  // a request's destination rows are written whole by the filter
    int32_t asked = 0;          // the top of the filter's latest request
    int32_t wanted = 0;         // rows above this one are waited for (a request, the encoder)
    int32_t leadRows = 0;       // how far below `asked` the decoder may run ahead
    int32_t freeRows = 0;       // how far it may run before the first request
    size_t pieceBytes = 0;      // rows go back to the system in pieces of at least this
    std::string decodeError;    // why the decoder failed; it then decodes no more
    int32_t finished = 0;       // destination rows above this one are final
    int32_t givenBack = 0;      // destination rows above this one went after their encoding
    int32_t encoded = -1;       // the encoder is done with rows above this one; -1: it keeps them
    int32_t behindRows = 0;     // how far the filter may run ahead of `encoded`
    // The `end` of every encoder thread now waiting in AwaitFinishedRows
    // (the writer may wait on several threads at once).
    std::multiset<int32_t> awaited;
    int32_t heldBottom = -1;    // the bottom of the request the encoder holds back, -1: none
    std::string failure;        // why the run failed or stopped: every wait ends
    const std::atomic<bool> *stop = nullptr;  // a stop request, seen by every wait

    // Held around every change to the destination's pages (the supply's
    // copies and reservations, the decoder's writes, the encoder's
    // give-backs), by whichever thread makes it: the file system's own lock
    // of a file makes a thread that waits for it spin while another holds
    // it, and a give-back holds it a while.  Here they take turns asleep.
    std::mutex destPages;

    ~RowSupply();
};

// Sets up the supply of a source decoded up to row `decoded` (the whole
// height when it was decoded before the run) and an untouched destination.
// With rows still to decode, a decoder puts each row into the source, and
// once the filter has begun into the destination too (AwaitRoomToDecode
// says which), and says so (RowsDecoded).
void BeginRowSupply(RowSupply *supply, SharedImage *source, SharedImage *dest, size_t rowBytes,
                    int32_t height, int32_t decoded);

// The most rows each shared file of a streamed file holds at a time, apart
// from rows outside the filter's area, for the room check before any row
// is decoded.  The source: the rows the decoder may run ahead of the
// filter's requests and the piece above them not yet given back.  The
// destination, behind an encoder that gives its rows back: the decoder's
// lead and the rows the filter may run ahead of that encoder.  (A filter
// band taller than the lead would add the difference; the filter's bands
// are a few dozen rows.)
void RowWindows(size_t rowBytes, int32_t height, int32_t *sourceRows, int32_t *destRows);

// Puts rows top <= row < bottom of both files in place for the host, once
// the decoder has reached them; destination rows the filter writes whole
// (rows.wholeTop <= row < rows.wholeBottom) are left as they are.  Then,
// while the host filters them, the source rows above `top` go and, until a
// request's rows were written whole, the destination rows of the next band
// are filled.  False with a message when rows that went cannot be decoded
// again, the decoder failed, or there is no room for rows.
bool SupplyRows(RowSupply *supply, const RowsNeeded &rows, std::string *error);

// The host says the filter has finished with destination rows above `row`:
// those it never asked for get the source's, and all of them go to the
// encoder.  False with a message as for SupplyRows.
bool FinishRows(RowSupply *supply, int32_t row, std::string *error);

// Once the filter is done: the destination rows it never asked for get
// the source's, and every row is finished.  False with a message when
// there is no room for them or the decoder failed.
bool FillRemainingRows(RowSupply *supply, std::string *error);

// Waits for the work a request left running and ends the supply's worker;
// before the files go.  (A later request starts a new one.)
void EndRowSupply(RowSupply *supply);

// The decoder's side: waits until it may decode rows above `end` (once the
// filter has begun, it runs no further ahead of it than a few pieces of
// rows, so that the source holds little more than the rows the filter is
// at); false with the reason when the run failed or stopped.  `destToo`:
// the rows go into the destination as well.  Once the filter has begun
// they do, unless its rows are written whole: the decoder is then the
// run's slowest stage, and a request must not wait for a copy of its rows.
// Before, while Wine starts, the rows decoded go into the source only, and
// each is copied when the filter first asks for it (unless written whole):
// so the rows decoded ahead take their memory once.
bool AwaitRoomToDecode(RowSupply *supply, int32_t end, bool *destToo, std::string *error);
// Source rows above `rows` are in place, and with `destToo` the
// destination's rows from the last call's on too; or the decoder failed
// with `error`.
void RowsDecoded(RowSupply *supply, int32_t rows, bool destToo);
// Writes decoded bytes into `file`, the supply's source or destination (in
// turn with the supply's other changes to the destination's pages); 0, or
// the errno as WriteSharedPixels gives it.
int WriteRows(RowSupply *supply, const SharedImage &file, uint64_t at, const uint8_t *data,
              size_t bytes);
void DecodeFailed(RowSupply *supply, const std::string &error);

// The run failed or stopped (the first reason given stays): every wait
// ends with it.
void FailRows(RowSupply *supply, const std::string &why);
// The reason given to FailRows, or empty.
std::string RowsFailure(RowSupply *supply);

// The encoder's side: waits until destination rows above `end` are final;
// false with the reason when they never will be.
bool AwaitFinishedRows(RowSupply *supply, int32_t end, std::string *error);
// The encoder has read destination rows above `end` and will not read them
// again: their pages go back to the system.
void GiveBackRows(RowSupply *supply, int32_t end);

// A request is waiting for the encoder now, and what the encoder has told
// the supply still holds it back (AwaitEncoder in RowSupply.cpp).
bool RequestHeld(RowSupply *supply);
// How far below the rows the encoder has given back the filter's requests
// may reach before they wait for it.
int32_t RowsAheadOfEncoder(RowSupply *supply);
