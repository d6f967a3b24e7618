// The settings of jemalloc, the service's allocator (CMakeLists.txt,
// TOLVA_MALLOC), which it reads from this symbol as it starts; MALLOC_CONF
// in the environment still adds to them. A background thread gives freed
// pages back to the system: a page freed more than a second ago goes back
// without waiting for the thread that freed it to allocate again, so the
// hundreds of MiB a report download draws in come back within seconds of
// its answer (bench/memory_bench).
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
