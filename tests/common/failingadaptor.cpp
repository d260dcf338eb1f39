/*
 * Registers a GObject subclass of the recording index adaptor whose three overridden methods look
 * at the shared plan first, then either report failure or pass the call on to the parent class.
 */
#include "failingadaptor.h"

namespace failingadaptor {

FailPlan plan;

namespace {

struct FailingAdaptor {
  GstRecIndexAdaptor parent;
};
struct FailingAdaptorClass {
  GstRecIndexAdaptorClass parent_class;
};

G_DEFINE_TYPE (FailingAdaptor, failing_adaptor, GST_TYPE_REC_INDEX_ADAPTOR)

GstRecIndexAdaptorClass *
real_adaptor ()
{
  return GST_REC_INDEX_ADAPTOR_CLASS (failing_adaptor_parent_class);
}

gchar *
failing_get_next_block (GstRecIndexAdaptor *self)
{
  // The counter rises before the compare, so 1 fails the first call and the default 0 fails none.
  // Calls from all adaptors made by create () add up in it.
  if (++plan.next_block_calls == plan.fail_next_block_call)
    return nullptr;
  return real_adaptor ()->get_next_block (self);
}

gboolean
failing_is_writable (GstRecIndexAdaptor *self)
{
  return plan.not_writable ? FALSE : real_adaptor ()->is_writable (self);
}

gboolean
failing_add_trigger_data (GstRecIndexAdaptor *self, const gchar *rule, const gchar *action,
    const gchar *type)
{
  return plan.refuse_trigger_data ? FALSE
                                  : real_adaptor ()->add_trigger_data (self, rule, action, type);
}

void
failing_adaptor_class_init (FailingAdaptorClass *klass)
{
  GstRecIndexAdaptorClass *adaptor = GST_REC_INDEX_ADAPTOR_CLASS (klass);
  // Slots not replaced here keep the parent's functions, which GObject copied into this class.
  adaptor->get_next_block = failing_get_next_block;
  adaptor->is_writable = failing_is_writable;
  adaptor->add_trigger_data = failing_add_trigger_data;
}

void
failing_adaptor_init (FailingAdaptor *)
{}

} // namespace

GstRecIndexAdaptor *
create (const gchar *disk_id, const gchar *recording_id, gboolean writing)
{
  return GST_REC_INDEX_ADAPTOR (g_object_new (failing_adaptor_get_type (), "disk-id", disk_id,
      "recording-id", recording_id, "writing", writing, nullptr));
}

} // namespace failingadaptor
