#include "console/log.h"
#include "platform/platform.h"

int main() {
  platform::setConsoleUtf8();
  platform::setConsoleTitle("Orvek TSC Trassenblick");
  return 0;
}
