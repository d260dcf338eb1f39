// An index adaptor that fails where a test asks; put it in with the bin's
// adaptor_factory field.
#pragma once

#include "gstrecindexadaptor.h"

#include <atomic>

namespace failingadaptor {

struct FailPlan {
  int fail_next_block_call = 0; // 1 = the first block
  bool not_writable = false;
  bool refuse_trigger_data = false;
  std::atomic<int> next_block_calls{0};
  void reset ()
  {
    fail_next_block_call = 0;
    not_writable = refuse_trigger_data = false;
    next_block_calls = 0;
  }
};
// what the adaptors made by create () do; reset it before each test
extern FailPlan plan;

// A GstRecIndexAdaptorFactory.
GstRecIndexAdaptor *create (const gchar *disk_id, const gchar *recording_id, gboolean writing);

} // namespace failingadaptor
