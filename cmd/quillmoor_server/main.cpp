#include "internal/platform/log.h"
int main() { quillmoor::log::Print("starting"); return 0; }
