// The settings of jemalloc, the service's allocator (CMakeLists.txt,
// TOLVA_MALLOC), which it reads from this symbol as it starts; MALLOC_CONF
// in the environment still adds to them. A background thread gives freed
// pages back to the system: a page freed more than a second ago goes back
// without waiting for the thread that freed it to allocate again, so the
// hundreds of MiB a report download draws in come back within seconds of
// its answer (bench/memory_bench). Four arenas rather than four per core:
// the worker pool's many threads each drew on an arena of its own, and
// every arena kept some partly used pages of each download for good (after
// 30 sequential 3,000-bill reports 48 MiB stayed resident on 60 arenas,
// 12 MiB on 4), while the threads' caches keep the arenas' locks cold.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0,narenas:4";
}
