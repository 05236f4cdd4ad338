#include <gtest/gtest.h>

#include "program/utils/clock.h"

int main(int argc, char** argv) {
  // Unit tests never wait for real.
  pelmoradin::clock::UseVirtualTime();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
