// The fault-free reader: good addresses give their value, bad ones an error,
// and the process never takes a fault either way.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "python/memory_reader.h"

namespace vantelo::python {
namespace {

uintptr_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Two adjacent pages, the second one unmapped; a fault-free read must stop at
// the boundary instead of faulting.
struct PageWithHoleAfter {
  char* page = nullptr;
  size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));

  PageWithHoleAfter() {
    void* p = mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    page = static_cast<char*>(p);
    munmap(page + size, size);
  }
  ~PageWithHoleAfter() {
    if (page) munmap(page, size);
  }
};

TEST(MemoryReader, ReadsValuesOfThisProcess) {
  auto reader = MemoryReader::open();
  ASSERT_TRUE(reader.ok()) << reader.error().message;
  const int32_t negative = -123456789;
  const uint64_t wide = 0x0123456789abcdefULL;
  auto a = reader->read_i32(address_of(&negative));
  ASSERT_TRUE(a.ok()) << a.error().message;
  EXPECT_EQ(*a, negative);
  auto b = reader->read_u64(address_of(&wide));
  ASSERT_TRUE(b.ok()) << b.error().message;
  EXPECT_EQ(*b, wide);
}

TEST(MemoryReader, SeesLaterWritesBecauseItReadsLiveMemory) {
  auto reader = MemoryReader::open();
  ASSERT_TRUE(reader.ok());
  volatile int32_t value = 1;
  value = 42;
  auto r = reader->read_i32(address_of(const_cast<int32_t*>(&value)));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 42);
}

// A reader, and a page with an unmapped page after it.
class MemoryReaderAtAHole : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(reader.ok());
    ASSERT_NE(mem.page, nullptr);
  }

  util::Result<MemoryReader> reader = MemoryReader::open();
  PageWithHoleAfter mem;
};

TEST_F(MemoryReaderAtAHole, BadAddressesAreErrorsNotFaults) {
  std::memset(mem.page, 0x11, mem.size);

  struct Case {
    const char* name;
    uintptr_t address;
  };
  const Case bad[] = {
      {"null", 0},
      {"unmapped page", address_of(mem.page + mem.size)},
      {"straddles into the unmapped page", address_of(mem.page + mem.size - 2)},
      {"kernel half of the address space", ~uintptr_t{0} - 7},
  };
  for (const Case& c : bad) {
    auto r32 = reader->read_i32(c.address);
    EXPECT_FALSE(r32.ok()) << c.name;
    if (!r32.ok()) {
      EXPECT_NE(r32.error().message.find("cannot read 4 bytes at 0x"), std::string::npos) << c.name;
    }
    EXPECT_FALSE(reader->read_u64(c.address).ok()) << c.name;
  }
  // The last readable bytes before the hole still read fine.
  auto last = reader->read_i32(address_of(mem.page + mem.size - 4));
  ASSERT_TRUE(last.ok()) << last.error().message;
  EXPECT_EQ(*last, 0x11111111);
}

TEST_F(MemoryReaderAtAHole, MemoryFreedUnderneathGivesAnError) {
  const uintptr_t gone = address_of(mem.page);
  munmap(mem.page, mem.size);
  mem.page = nullptr;
  EXPECT_FALSE(reader->read_i32(gone).ok());
}

// The descriptor is bound to the address space that opened it: a forked
// child reading through an inherited reader sees its parent's memory, not
// its own. Fork handling must therefore give a child a reader of its own.
TEST(MemoryReader, InheritedReaderReadsTheParentNotTheChild) {
  auto inherited = MemoryReader::open();
  ASSERT_TRUE(inherited.ok());
  // Touch the page before forking so that the child writes to its own copy.
  static int32_t value;
  value = 1;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    value = 2;
    auto own = MemoryReader::open();
    auto via_inherited = inherited->read_i32(address_of(&value));
    auto via_own = own.ok() ? own->read_i32(address_of(&value)) : util::Result<int32_t>(own.error());
    const bool as_documented = via_inherited.ok() && *via_inherited == 1 && via_own.ok() && *via_own == 2;
    _exit(as_documented ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vantelo::python
