#include "apply/RunShape.h"

#include <algorithm>
#include <thread>

namespace {

// At most this many hosts filter a batch's files at once (one for each
// three cores at most), each on its share of the cores: on the 15 cores
// measured, five kept up with the decoders, and more hosts, or more
// threads each, made a batch no faster.
const unsigned kBatchHosts = 5;

// A streamed file's filter works band by band as the decoder hands on its
// rows, and the decoder is the slower: a few threads keep up with it.  Each
// thread of the Windows host holds about 1 MB of Wine's own memory and
// costs a start.  On the 15 cores measured, 4 threads made a 6000 x 4000
// JPEG's run 5 % faster than 15 (medians of 15 runs in turns), the PNG's
// too, and the run held 10 MB less.
const int kStreamFilterThreads = 4;
// The library's pool, in a streamed run, computes nothing but the rows
// handed on to a saver (the codecs write on one core, or on threads of
// their own), and its size also sizes the loaders' line caches and the
// savers' buffers.  Measured as above, 4 threads ran as fast as 15 or
// faster for JPEG, PNG and TIFF, and held 10 to 20 MB less.
const int kStreamLibraryThreads = 4;

RunShape Choose(const RunPlan &plan, unsigned cores, unsigned machineCores) {
    RunShape shape;
    WorkerCounts &n = shape.n;
    n.libraryThreads = (int)cores;
    if (!plan.batch && !plan.showsDialog) {
        // A single file streams through its stages, but for a run with the
        // settings dialog: its filter asks for the whole area once the
        // dialog is accepted, and the preview before wants every row at once.
        shape.path = kStreamOne;
        n.hostThreads = (int)std::min<unsigned>(cores, kStreamFilterThreads);
        n.libraryThreads = (int)std::min<unsigned>(cores, kStreamLibraryThreads);
        return shape;
    }
    if (!plan.batch) {
        // After the dialog the filter takes the whole area at once, on the
        // machine's cores unless told: where the run may use fewer, its
        // threads would only wait for them.
        shape.path = kWholeWithDialog;
        if (cores < machineCores)
            n.hostThreads = (int)cores;
        return shape;
    }
    // A batch with no more files than it would start hosts streams every
    // file at once, each on a host of its own (without the dialog, which
    // wants the first file whole): the batch's stages would decode, filter
    // and encode each file one after another, with hosts to spare.  On the
    // 15 cores measured, a batch of one 6000 x 4000 JPEG took 0.43-0.50 s
    // that way and a single file's run 0.19 s; a batch of two, 0.45-0.57 s
    // against 0.38-0.41 s for two single runs at once.  A larger batch
    // keeps every core busy with its stages' files already.
    const unsigned batchHosts = gRunShapeOverride.batchHosts > 0
                                    ? gRunShapeOverride.batchHosts
                                    : std::min(kBatchHosts, std::max(1u, cores / 3));
    if (!plan.showsDialog && plan.o.inputs.size() <= batchHosts) {
        shape.path = kStreamEach;
        n.hosts = (int)plan.o.inputs.size();
        n.hostThreads = (int)std::min<unsigned>(kStreamFilterThreads,
                                                std::max(1u, cores / (unsigned)n.hosts));
        n.libraryThreads = (int)std::min<unsigned>(cores, kStreamLibraryThreads);
        return shape;
    }
    // A batch decodes and encodes several files at once (the library
    // codes most formats on one core each), and filters a few at once.
    shape.path = kBatchStages;
    n.coders = (int)std::min(8u, std::max(1u, cores / 2));
    n.hosts = (int)batchHosts;
    // Hosts that filter at once share the cores: a filter whose threads
    // wait for cores that others hold spends its time waiting, and more so
    // with the decoders and encoders beside it.
    if (n.hosts > 1)
        n.hostThreads = (int)std::min(16u, std::max(2u, cores / (unsigned)n.hosts));
    // With the dialog (asked for, or a script's), the first file given is
    // the one it opens on: a single decoder takes the inputs in order.
    n.decoders = plan.showsDialog ? 1 : n.coders;
    return shape;
}

}  // namespace

RunShapeOverride gRunShapeOverride;

RunShape ChooseRunShape(const RunPlan &plan, unsigned cores, unsigned machineCores) {
    const RunShape shape = Choose(plan, cores, machineCores);
    if (gRunShapeOverride.chosen)
        gRunShapeOverride.chosen(shape);
    return shape;
}
