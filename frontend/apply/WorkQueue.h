// A bounded queue between two stages of the pipeline: producers wait while
// it is full, which is what bounds the files in flight.  It ends (Take
// returns null) once its last producer has closed it, it is empty, and no
// taker still holds an item it might put back.
#pragma once

#include <stddef.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

template <class Item>
struct WorkQueue {
    WorkQueue(size_t capacity, int producers) : capacity(capacity), producers(producers) {}
    const size_t capacity;
    int producers;    // still putting; each calls Close once
    int holding = 0;  // items taken and not yet done with (Done, PutBack)
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::unique_ptr<Item>> items;

    void Put(std::unique_ptr<Item> item) {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return items.size() < capacity; });
        items.push_back(std::move(item));
        changed.notify_all();
    }
    std::unique_ptr<Item> Take() {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return !items.empty() || (producers == 0 && holding == 0); });
        if (items.empty())
            return nullptr;
        std::unique_ptr<Item> item = std::move(items.front());
        items.pop_front();
        ++holding;
        changed.notify_all();
        return item;
    }
    // The taker is done with the item it took.
    void Done() {
        std::lock_guard<std::mutex> hold(lock);
        --holding;
        changed.notify_all();
    }
    // Returns a taken item to the front, past the capacity: its taker
    // cannot handle it, and it must not wait for room.
    void PutBack(std::unique_ptr<Item> item) {
        std::lock_guard<std::mutex> hold(lock);
        items.push_front(std::move(item));
        --holding;
        changed.notify_all();
    }
    void Close() {
        std::lock_guard<std::mutex> hold(lock);
        --producers;
        changed.notify_all();
    }
};
