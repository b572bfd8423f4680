// dbfdemo: takes no input; writes "dbintst.dbf" and lists it.
#include "demo/demo.h"
#include "platform/platform.h"

int main() {
  dbf::platform::ConsoleStart();
  return RunDemo();
}
