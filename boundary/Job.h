// One filter run as the front end hands it to the host.
//
// The front end has decoded the image into a file the host maps: `source`
// holds height rows of width * channels bytes, the samples of a pixel
// interleaved (grey; grey, alpha; red, green, blue; red, green, blue, alpha;
// or four planes such as CMYK), rows packed top to bottom with no padding.
// `dest` has the same layout and already holds a copy of the source: the
// host writes only the filtered area into it.  `mask`, when given, holds
// width * height grey levels.  The host maps windows of these files for each
// request, so no file has to fit its address space at once.
//
// A job is the records below, in any order, ended by "run":
//
//   image          "W H C"          1..32767, 1..32767, 1..4
//   source, dest   Windows path     of the mapping files (Z:\...)
//   mask           Windows path     optional
//   select         "X Y W H"        optional; within the image
//   script         JSON text        optional; script-name names it in messages
//   points, edge   text             optional; the curve and the edge mode a user
//                                   gave, parsed and checked: "V,T ..." in plain
//                                   decimals (the whole curve), "wrap"|"repeat"
//   settings       416 bytes        optional; the last run's settings file,
//                                   settings-name names it in messages
//   dialog, record, progress  "1"   optional switches
//   abort-after-bands  "N"          optional test control, N >= 0
//   rows-on-request  "1"            optional: see "need" below
//   id             "HEX"            optional: 1..16 of 0-9a-f, see "done"
//   run            ""               starts the run
//
// Outside a job the front end may send "abort" (stop the run at once, also
// closing the settings dialog) and "quit" (end the host after the current
// job).  The end of the stream means the front end is gone: the host stops.
//
// With rows-on-request, the front end holds only the source rows the
// filter still asks for, and fills the destination's rows from them when
// they are first asked for; dest does not hold a copy of the source then.
// Before it hands the filter any source or destination pixels, the host
// sends "need TOP BOTTOM" (image rows, TOP < BOTTOM <= H, covering every
// row of the request) and waits for the front end's "rows TOP BOTTOM" with
// the same rows: those rows of source are then in place, and those of dest
// hold the source or what the filter wrote.  Rows of source above TOP may
// be gone afterwards, until a later "need" asks for them again.
//
// For a filter that works down the image (in a run without the dialog),
// the host sends "finished ROW" just before a "need" whose TOP is greater
// than the last ROW it sent (0 before the first), with ROW = that TOP: the
// filter has finished with the destination rows above ROW (they hold its
// result, or were never part of its area) and will ask for no row above
// ROW again, source or destination.  The front end may encode those rows
// and give their pages back.  A later request of the filter that reaches
// above ROW fails the run ("failed") instead of being handed over.  After
// "done" every row is finished, without a record saying so.
//
// The host answers with:
//
//   hello      "EVENT NAME"  once, after loading the module: its scripting
//                            event code as 8 hex digits (0 when it has none)
//                            and the filter's name as UTF-8
//   opened     ""            the job's files are open; the front end may
//                            remove their names
//   note       text          a line for the user that does not end the run
//   progress   "DONE TOTAL"  rows of the area
//   need       "TOP BOTTOM"  with rows-on-request: rows the filter asks for
//   finished   "ROW"         with rows-on-request: rows above ROW are final
//                            (0 < ROW <= H, each greater than the last)
//   settings   408 bytes     the settings block to keep for the next run
//   record     JSON text     the run's recorded settings (with `record`)
//   done       "BANDS"       the run succeeded; dest holds the result
//   failed     "CODE TEXT"   the run failed: CODE is the exit code to use
//                            (1 failed, 3 stopped or cancelled), TEXT why
//
// A job with an id gets "done" and "failed" with the id and a space in
// front ("ID BANDS", "ID CODE TEXT"): the front end takes a final answer
// only for the job it sent, and an unpredictable id cannot be forged by
// text that merely reads like an answer.
//   fatal      text          the host cannot serve at all (then it exits)
#pragma once

#include <stdint.h>

#include <string>

#include "CurveItems.h"
#include "Limits.h"
#include "Records.h"

// Longest path of a mapping file the host accepts.
static const size_t kMaxMappingPath = 1024;
// Longest job id.
static const size_t kMaxJobIdChars = 16;

struct Job {
    int32_t width = 0, height = 0, channels = 0;
    std::string source, dest, mask;  // Windows paths; mask empty when there is none
    bool hasSelection = false;
    int32_t selectX = 0, selectY = 0, selectWidth = 0, selectHeight = 0;  // image pixels
    bool hasScript = false;
    std::string script, scriptName;
    CurveSettings curve;             // the points and the edge, when given
    bool hasSettings = false;
    std::string settings, settingsName;
    bool dialog = false, record = false, progress = false;
    int32_t abortAfterBands = -1;    // -1: never
    bool rowsOnRequest = false;
    std::string id;                  // empty: none
    uint32_t received = 0;           // a bit per key taken so far (AddJobRecord)
};

// The image and the selection of a job, as a client fills them in.
void SetJobImage(int32_t width, int32_t height, int32_t channels, Job *job);
void SetJobSelection(int32_t x, int32_t y, int32_t width, int32_t height, Job *job);

// The records of a job, "run" last.
std::string FormatJob(const Job &job);

// Adds one record to the job being received.  *complete is set by "run",
// after which the whole job has been checked (CheckJob).  False with a
// message for an unknown key, a repeated one, or a value that is not valid.
bool AddJobRecord(const Record &record, Job *job, bool *complete, std::string *error);

// The checks of a whole job: an image and both files, a selection within
// the image.
bool CheckJob(const Job &job, std::string *error);

// The image-side rule of a job, for the client to check before it decodes
// anything: false with "is W x H pixels; at most ... can be filtered"
// (the caller puts the image's name in front).
bool CheckImageSize(int64_t width, int64_t height, std::string *error);

// A selection "X,Y,W,H" as a user writes it (whole numbers, the rectangle
// within the limits); false with the message, which names the text.
bool ParseSelection(const std::string &text, int32_t rect[4], std::string *error);

// A run's settings come from a script or from points and an edge, never
// from both; false with the message in the caller's names.
bool CheckSettingsSources(bool hasScript, bool hasPoints, bool hasEdge,
                          const SettingsSourceNames &names, std::string *error);

// The bytes of each file (64-bit: an image may exceed 4 GB).
uint64_t ImageBytes(const Job &job);
uint64_t MaskBytes(const Job &job);

// The host's answers, as the front end reads them.
bool ParseProgress(const std::string &value, int64_t *done, int64_t *total);
// `id`: the job's id (empty for a job without one), which the answer must
// begin with.
bool ParseDone(const std::string &value, const std::string &id, int64_t *bands);
bool ParseFailed(const std::string &value, int *exitCode, std::string *message,
                 const std::string &id = std::string());
// The value of "rows": image rows TOP <= row < BOTTOM of an image `height`
// rows high.
bool ParseRows(const std::string &value, int32_t height, int32_t *top, int32_t *bottom);
std::string FormatRows(int32_t top, int32_t bottom);
// The value of "need": the rows the host is about to hand the filter, TOP
// BOTTOM as in "rows", then, where the filter will write every sample of
// some of those destination rows (its destination tile spans every column
// and channel of them), the first of them and the one below the last:
// those rows need not hold the source's pixels first.
struct RowsNeeded {
    int32_t top = 0, bottom = 0;
    int32_t wholeTop = 0, wholeBottom = 0;  // equal: no row is written whole
};
bool ParseNeed(const std::string &value, int32_t height, RowsNeeded *rows);
std::string FormatNeed(const RowsNeeded &rows);
// The value of "finished": a row 0 <= ROW <= height (the host sends no 0,
// above which there is nothing).
bool ParseFinished(const std::string &value, int32_t height, int32_t *row);
std::string FormatFinished(int32_t row);
