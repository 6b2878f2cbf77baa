#pragma once

#include <boost/asio/thread_pool.hpp>

namespace qel::app {

// Lowers every thread of `pool` (it has `threads`) by `steps` nice steps,
// once, before any other job is posted to it; returns when all are done.
// The work pool's parses, decodes and replies are long CPU work: at a
// lower priority they take what the connections' and the file pool's
// threads leave, and a light request's few microseconds of CPU do not
// queue behind a 16 MB parse when the cores are all busy. Only ever lowers,
// which needs no privilege; a failure leaves the thread as it was.
void lower_pool_priority(boost::asio::thread_pool& pool, unsigned threads, int steps);

}  // namespace qel::app
