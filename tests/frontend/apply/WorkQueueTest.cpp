#include "apply/WorkQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace {

struct Numbered {
    int id = 0;
};

enum PutBackAt {
    kNoPutBack,
    // The first item taken goes back before any taker has called Done: the
    // other takers start only after it went back.
    kBeforeAnyDone,
    // A taker holds an item while the last producer closes, and puts it
    // back only then: the others must wait for it instead of ending.
    kAfterLastClose,
};

struct Schedule {
    const char *name;
    size_t capacity;
    int producers, itemsEach, takers;
    PutBackAt putBack;
};

const Schedule kSchedules[] = {
    {"one of each, room for one", 1, 1, 20, 1, kNoPutBack},
    {"many producers and takers", 2, 4, 50, 3, kNoPutBack},
    {"put back first, one taker", 1, 1, 10, 1, kBeforeAnyDone},
    {"put back first, several takers", 3, 3, 30, 4, kBeforeAnyDone},
    {"put back after the close, one taker with room for all", 10, 2, 5, 1, kAfterLastClose},
    {"put back after the close, several takers", 2, 3, 40, 3, kAfterLastClose},
};

// What one taker saw, written by its thread only and read after the join.
struct TakerLog {
    std::vector<int> taken;  // ids, put-back ones included
    int putBackId = -1;
    long endedAt = -1;       // the clock when Take returned null
};

void RunSchedule(const Schedule &s) {
    WorkQueue<Numbered> queue(s.capacity, s.producers);
    std::atomic<long> clock{0};
    std::vector<long> closedAt(s.producers, -1);
    long putBackAt = -1;
    std::vector<TakerLog> logs(s.takers);
    std::promise<void> holding, mayPutBack, wentBack;

    // Taker 0 puts back the first item it takes, at the schedule's point.
    auto take = [&](int t) {
        bool putBackPending = t == 0 && s.putBack != kNoPutBack;
        while (std::unique_ptr<Numbered> item = queue.Take()) {
            logs[t].taken.push_back(item->id);
            if (putBackPending) {
                putBackPending = false;
                if (s.putBack == kAfterLastClose) {
                    holding.set_value();
                    mayPutBack.get_future().wait();
                }
                logs[t].putBackId = item->id;
                putBackAt = clock++;
                queue.PutBack(std::move(item));
                if (s.putBack == kBeforeAnyDone)
                    wentBack.set_value();
                continue;
            }
            queue.Done();
        }
        logs[t].endedAt = clock++;
    };
    auto produce = [&](int p) {
        for (int i = 0; i < s.itemsEach; ++i) {
            std::unique_ptr<Numbered> item(new Numbered());
            item->id = p * s.itemsEach + i;
            queue.Put(std::move(item));
        }
        closedAt[p] = clock++;
        queue.Close();
    };

    std::vector<std::thread> producers, takers;
    takers.emplace_back(take, 0);
    if (s.putBack == kBeforeAnyDone) {
        // The producers must put something first for taker 0 to take.
        for (int p = 0; p < s.producers; ++p)
            producers.emplace_back(produce, p);
        wentBack.get_future().wait();
    }
    for (int t = 1; t < s.takers; ++t)
        takers.emplace_back(take, t);
    if (s.putBack != kBeforeAnyDone)
        for (int p = 0; p < s.producers; ++p)
            producers.emplace_back(produce, p);
    if (s.putBack == kAfterLastClose)
        holding.get_future().wait();
    for (std::thread &p : producers)
        p.join();
    if (s.putBack == kAfterLastClose)
        mayPutBack.set_value();
    for (std::thread &t : takers)
        t.join();

    const int total = s.producers * s.itemsEach;
    std::vector<int> times(total, 0);
    int putBacks = 0;
    for (const TakerLog &log : logs) {
        for (int id : log.taken) {
            ASSERT_GE(id, 0);
            ASSERT_LT(id, total);
            ++times[id];
        }
        if (log.putBackId >= 0) {
            --times[log.putBackId];
            ++putBacks;
        }
    }
    for (int id = 0; id < total; ++id)
        EXPECT_EQ(times[id], 1) << "item " << id;
    EXPECT_EQ(putBacks, s.putBack == kNoPutBack ? 0 : 1);
    long lastClose = -1;
    for (long c : closedAt)
        lastClose = std::max(lastClose, c);
    for (int t = 0; t < s.takers; ++t) {
        EXPECT_GT(logs[t].endedAt, lastClose) << "taker " << t << " ended before the last close";
        if (s.putBack != kNoPutBack) {
            EXPECT_GT(logs[t].endedAt, putBackAt) << "taker " << t << " ended while an item was held";
        }
    }
}

TEST(WorkQueueTest, EveryItemComesOutOnceAndTheQueueEndsLast) {
    for (const Schedule &s : kSchedules) {
        SCOPED_TRACE(s.name);
        RunSchedule(s);
    }
}

}  // namespace
