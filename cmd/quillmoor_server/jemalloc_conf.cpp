// jemalloc's settings, read by the library at its start (MALLOC_CONF in the environment can
// still change them): a background thread purges freed pages while the server is idle, instead
// of waiting for the next allocation, so that the memory of a burst of large requests goes back
// to the system within seconds.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true";
}
