#include "input/start_readers.h"

namespace torva {

void readpara(State&, int, FreeReader&) {}
void readalloc(State&, std::span<const int>, int) {}
bool check_partition(std::span<const int>, int) { return true; }

}  // namespace torva
