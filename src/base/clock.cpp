#include "base/clock.h"

namespace korb {

Clock& systemClock() {
  static SystemClock c;
  return c;
}

}  // namespace korb
