#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "gstsieve.h"

#include <cstring>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

GST_DEBUG_CATEGORY_STATIC (gst_sieve_debug);
#define GST_CAT_DEFAULT gst_sieve_debug

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE ("sink_%d", GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS_ANY);

static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE ("src_%d", GST_PAD_SRC, GST_PAD_REQUEST, GST_STATIC_CAPS_ANY);

namespace {

/* One stream through the sieve: sink_N and src_N. */
struct SievePair {
  SievePair () = default;
  SievePair (const SievePair &) = delete;
  SievePair &operator= (const SievePair &) = delete;
  ~SievePair ()
  {
    clear_kept ();
    gst_clear_object (&sinkpad);
    gst_clear_object (&srcpad);
  }

  void clear_kept ()
  {
    for (GstEvent *event : kept)
      gst_event_unref (event);
    kept.clear ();
    has_kept = false;
  }

  guint number = 0;
  GstPad *sinkpad = nullptr; /* one reference */
  GstPad *srcpad = nullptr; /* one reference */
  /* Whether a request has returned this side yet.  The side that a request
   * created along with its partner waits for a request of its own template. */
  bool sink_requested = false;
  bool src_requested = false;
  /* The src pad's sticky events from its last deactivation, in GStreamer's
   * order, one reference each; empty when nothing waits to be restored. */
  std::vector<GstEvent *> kept;
  /* kept is not empty: lets the buffer path skip the lock in the usual case */
  std::atomic<bool> has_kept{false};
};

} // namespace

struct GstSievePrivate {
  /* Guards pairs and every field of every pair.  Taken briefly by the
   * application thread (request, release, pad deactivation) and by streaming
   * threads (partner lookup, taking the kept events).  While it is held
   * nothing is called but reference counting and the creation of a new
   * pair's pads: no pad function, no peer, no parent class, no logging.  It
   * therefore takes no other lock. */
  std::mutex lock;
  std::map<guint, std::unique_ptr<SievePair> > pairs;
};

struct _GstSieve {
  GstElement parent;
  GstSievePrivate *priv;
};

#define gst_sieve_parent_class parent_class
G_DEFINE_TYPE_WITH_CODE (GstSieve, gst_sieve, GST_TYPE_ELEMENT,
    GST_DEBUG_CATEGORY_INIT (gst_sieve_debug, "sieve", 0, "sieve pad pairs"));

static SievePair *
gst_sieve_find_pair_unlocked (GstSieve *self, GstPad *pad)
{
  for (auto &entry : self->priv->pairs) {
    SievePair *pair = entry.second.get ();
    if (pair->sinkpad == pad || pair->srcpad == pad)
      return pair;
  }
  return nullptr;
}

/* Puts the kept events back on the src pad, unsent; GStreamer then pushes
 * them, in order, ahead of the next serialized item on that pad.  Consumes
 * @kept. */
static void
gst_sieve_restore_sticky_events (GstSieve *self, GstPad *srcpad, std::vector<GstEvent *> &kept)
{
  GST_OBJECT_LOCK (srcpad);
  gboolean ready = GST_PAD_IS_ACTIVE (srcpad) && !GST_PAD_IS_FLUSHING (srcpad);
  GST_OBJECT_UNLOCK (srcpad);

  if (ready) {
    GST_DEBUG_OBJECT (srcpad, "restoring %u sticky events", (guint) kept.size ());
    for (GstEvent *event : kept) {
      GST_LOG_OBJECT (srcpad, "restoring %" GST_PTR_FORMAT, event);
      gst_pad_store_sticky_event (srcpad, event);
    }
  }

  /* A flushing pad would not send them and an inactive one refuses them
   * (a deactivation may overtake this item): they wait for the next item,
   * unless a deactivation in between kept newer ones.  A segment that
   * follows a flush replaces the kept one. */
  if (!ready || !gst_pad_is_active (srcpad)) {
    std::lock_guard<std::mutex> guard (self->priv->lock);
    SievePair *pair = gst_sieve_find_pair_unlocked (self, srcpad);
    if (pair && pair->kept.empty ()) {
      pair->kept.swap (kept);
      pair->has_kept = !pair->kept.empty ();
    }
  }

  for (GstEvent *event : kept)
    gst_event_unref (event);
  kept.clear ();
}

/* A new reference to the other pad of @pad's pair, or nullptr once the pair
 * has been released.  With @restore, the src pad first gets back the sticky
 * events that its deactivation removed. */
static GstPad *
gst_sieve_get_partner (GstSieve *self, GstPad *pad, gboolean restore)
{
  GstPad *partner = nullptr;
  std::vector<GstEvent *> kept;
  {
    std::lock_guard<std::mutex> guard (self->priv->lock);
    SievePair *pair = gst_sieve_find_pair_unlocked (self, pad);
    if (!pair)
      return nullptr;
    partner = GST_PAD (gst_object_ref (pad == pair->sinkpad ? pair->srcpad : pair->sinkpad));
    if (restore && pad == pair->sinkpad) {
      kept.swap (pair->kept);
      pair->has_kept = false;
    }
  }
  if (!kept.empty ())
    gst_sieve_restore_sticky_events (self, partner, kept);
  return partner;
}

static GstFlowReturn
gst_sieve_chain (GstPad *pad, GstObject *parent, GstBuffer *buffer)
{
  /* the usual case, once per buffer: no events to restore, so no lock and
   * no reference on the partner, which lives as long as the pair */
  auto *pair = static_cast<SievePair *> (gst_pad_get_element_private (pad));
  if (pair && !pair->has_kept.load (std::memory_order_acquire))
    return gst_pad_push (pair->srcpad, buffer);

  GstPad *srcpad = gst_sieve_get_partner (GST_SIEVE (parent), pad, TRUE);
  if (!srcpad) {
    GST_DEBUG_OBJECT (pad, "pair released, dropping buffer");
    gst_buffer_unref (buffer);
    return GST_FLOW_FLUSHING;
  }
  GstFlowReturn ret = gst_pad_push (srcpad, buffer);
  gst_object_unref (srcpad);
  return ret;
}

static GstFlowReturn
gst_sieve_chain_list (GstPad *pad, GstObject *parent, GstBufferList *list)
{
  GstPad *srcpad = gst_sieve_get_partner (GST_SIEVE (parent), pad, TRUE);
  if (!srcpad) {
    GST_DEBUG_OBJECT (pad, "pair released, dropping buffer list");
    gst_buffer_list_unref (list);
    return GST_FLOW_FLUSHING;
  }
  GstFlowReturn ret = gst_pad_push_list (srcpad, list);
  gst_object_unref (srcpad);
  return ret;
}

/* Downstream events go from the sink pad to the src pad, upstream events the
 * other way.  Only serialized downstream items restore kept events: an
 * out-of-band event must not overtake data that is still on its way. */
static gboolean
gst_sieve_event (GstPad *pad, GstObject *parent, GstEvent *event)
{
  gboolean restore = GST_PAD_IS_SINK (pad) && GST_EVENT_IS_SERIALIZED (event);
  GstPad *partner = gst_sieve_get_partner (GST_SIEVE (parent), pad, restore);
  if (!partner) {
    GST_DEBUG_OBJECT (pad, "pair released, dropping %" GST_PTR_FORMAT, event);
    gst_event_unref (event);
    return FALSE;
  }
  gboolean ret = gst_pad_push_event (partner, event);
  gst_object_unref (partner);
  return ret;
}

/* Lets gst_pad_query_default forward every query to the partner's peer (the
 * pads proxy caps and allocation). */
static GstIterator *
gst_sieve_iterate_internal_links (GstPad *pad, GstObject *parent)
{
  GstPad *partner = gst_sieve_get_partner (GST_SIEVE (parent), pad, FALSE);
  if (!partner)
    return nullptr;
  GValue value = G_VALUE_INIT;
  g_value_init (&value, GST_TYPE_PAD);
  g_value_take_object (&value, partner);
  GstIterator *it = gst_iterator_new_single (GST_TYPE_PAD, &value);
  g_value_unset (&value);
  return it;
}

static gboolean
gst_sieve_collect_sticky_event (GstPad *, GstEvent **event, gpointer user_data)
{
  auto *events = static_cast<std::vector<GstEvent *> *> (user_data);
  /* restored, an EOS would end the stream again right after the restart */
  if (GST_EVENT_TYPE (*event) != GST_EVENT_EOS)
    events->push_back (gst_event_ref (*event));
  return TRUE;
}

/* Called on deactivation while the src pad still has its sticky events;
 * GStreamer removes them right after. */
static void
gst_sieve_keep_sticky_events (GstSieve *self, GstPad *srcpad)
{
  std::vector<GstEvent *> events;
  gst_pad_sticky_events_foreach (srcpad, gst_sieve_collect_sticky_event, &events);
  guint n_kept = 0;
  {
    std::lock_guard<std::mutex> guard (self->priv->lock);
    SievePair *pair = gst_sieve_find_pair_unlocked (self, srcpad);
    /* A pad that carried nothing since its last deactivation still owes the
     * events kept then. */
    if (pair && !events.empty ()) {
      pair->clear_kept ();
      pair->kept.swap (events);
      pair->has_kept = !pair->kept.empty ();
      n_kept = (guint) pair->kept.size ();
    }
  }
  GST_DEBUG_OBJECT (srcpad, "kept %u sticky events", n_kept);
  for (GstEvent *event : events)
    gst_event_unref (event);
}

static gboolean
gst_sieve_src_activate_mode (GstPad *pad, GstObject *parent, GstPadMode, gboolean active)
{
  if (!active)
    gst_sieve_keep_sticky_events (GST_SIEVE (parent), pad);
  return TRUE;
}

/* The sink pad, too, comes back without sticky events, and upstream sends
 * them again only with its next push: an item sent straight into the pad, as
 * the recording bin sends its EOS, would meet a pad without stream-start or
 * caps.  So the pad gets the stream's events back as its state (nothing is
 * pushed): the kept ones, or the src pad's if only the sink pad was
 * deactivated. */
static void
gst_sieve_restore_sink_state (GstSieve *self, GstPad *sinkpad)
{
  std::vector<GstEvent *> events;
  GstPad *srcpad = nullptr;
  {
    std::lock_guard<std::mutex> guard (self->priv->lock);
    SievePair *pair = gst_sieve_find_pair_unlocked (self, sinkpad);
    if (!pair)
      return;
    for (GstEvent *event : pair->kept)
      events.push_back (gst_event_ref (event));
    if (events.empty ())
      srcpad = GST_PAD (gst_object_ref (pair->srcpad));
  }
  if (srcpad) {
    gst_pad_sticky_events_foreach (srcpad, gst_sieve_collect_sticky_event, &events);
    gst_object_unref (srcpad);
  }
  GST_DEBUG_OBJECT (sinkpad, "restoring %u sticky events", (guint) events.size ());
  for (GstEvent *event : events) {
    gst_pad_store_sticky_event (sinkpad, event);
    gst_event_unref (event);
  }
}

static gboolean
gst_sieve_sink_activate_mode (GstPad *pad, GstObject *parent, GstPadMode, gboolean active)
{
  if (active)
    gst_sieve_restore_sink_state (GST_SIEVE (parent), pad);
  return TRUE;
}

/* Reads the number of an explicit name such as "sink_7".  No name, or one
 * with a conversion ("sink_%d"), leaves the number to the sieve.  Returns
 * FALSE for a name that does not fit @prefix. */
static gboolean
gst_sieve_parse_pad_name (const gchar *name, const gchar *prefix, gboolean *is_explicit,
    guint *number)
{
  *is_explicit = FALSE;
  if (!name || strchr (name, '%'))
    return TRUE;
  if (!g_str_has_prefix (name, prefix))
    return FALSE;
  guint64 value = 0;
  if (!g_ascii_string_to_unsigned (name + strlen (prefix), 10, 0, G_MAXINT, &value, nullptr))
    return FALSE;
  *is_explicit = TRUE;
  *number = (guint) value;
  return TRUE;
}

/* A new pad of a pair, one reference owned by the caller. */
static GstPad *
gst_sieve_make_pad (GstPadTemplate *templ, guint number)
{
  gboolean sink = GST_PAD_TEMPLATE_DIRECTION (templ) == GST_PAD_SINK;
  gchar *name = g_strdup_printf ("%s_%u", sink ? "sink" : "src", number);
  GstPad *pad = gst_pad_new_from_template (templ, name);
  g_free (name);

  gst_pad_set_event_function (pad, GST_DEBUG_FUNCPTR (gst_sieve_event));
  gst_pad_set_iterate_internal_links_function (pad,
      GST_DEBUG_FUNCPTR (gst_sieve_iterate_internal_links));
  if (sink) {
    gst_pad_set_chain_function (pad, GST_DEBUG_FUNCPTR (gst_sieve_chain));
    gst_pad_set_chain_list_function (pad, GST_DEBUG_FUNCPTR (gst_sieve_chain_list));
    gst_pad_set_activatemode_function (pad, GST_DEBUG_FUNCPTR (gst_sieve_sink_activate_mode));
  } else {
    gst_pad_set_activatemode_function (pad, GST_DEBUG_FUNCPTR (gst_sieve_src_activate_mode));
  }
  GST_PAD_SET_PROXY_CAPS (pad);
  GST_PAD_SET_PROXY_ALLOCATION (pad);
  /* the pad functions find the pair through the parent */
  GST_OBJECT_FLAG_SET (pad, GST_PAD_FLAG_NEED_PARENT);

  return GST_PAD (gst_object_ref_sink (pad));
}

static GstPad *
gst_sieve_request_new_pad (GstElement *element, GstPadTemplate *templ, const gchar *name,
    const GstCaps *)
{
  GstSieve *self = GST_SIEVE (element);
  GstElementClass *klass = GST_ELEMENT_GET_CLASS (element);
  GstPadTemplate *sink_templ = gst_element_class_get_pad_template (klass, "sink_%d");
  GstPadTemplate *src_templ = gst_element_class_get_pad_template (klass, "src_%d");

  const bool want_sink = templ == sink_templ;
  if (!want_sink && templ != src_templ) {
    GST_WARNING_OBJECT (self, "not a template of the sieve");
    return nullptr;
  }
  gboolean is_explicit = FALSE;
  guint number = 0;
  if (!gst_sieve_parse_pad_name (name, want_sink ? "sink_" : "src_", &is_explicit, &number)) {
    GST_WARNING_OBJECT (self, "cannot request a pad named '%s'", name);
    return nullptr;
  }

  GstPad *pad = nullptr; /* the result, one reference while in this function */
  GstPad *new_sinkpad = nullptr, *new_srcpad = nullptr; /* a new pair's pads to add */
  bool taken = false;
  {
    std::lock_guard<std::mutex> guard (self->priv->lock);
    auto &pairs = self->priv->pairs;
    SievePair *pair = nullptr;
    if (is_explicit) {
      auto it = pairs.find (number);
      if (it != pairs.end ())
        pair = it->second.get ();
    } else {
      for (auto &entry : pairs) {
        if (!(want_sink ? entry.second->sink_requested : entry.second->src_requested)) {
          pair = entry.second.get ();
          break;
        }
      }
    }

    if (pair) {
      bool &requested = want_sink ? pair->sink_requested : pair->src_requested;
      taken = requested;
      if (!taken) {
        requested = true;
        number = pair->number;
        pad = GST_PAD (gst_object_ref (want_sink ? pair->sinkpad : pair->srcpad));
      }
    } else {
      if (!is_explicit) {
        /* the lowest free number; the map is ordered */
        number = 0;
        for (auto &entry : pairs) {
          if (entry.first != number)
            break;
          number++;
        }
      }
      auto fresh = std::make_unique<SievePair> ();
      fresh->number = number;
      fresh->sinkpad = gst_sieve_make_pad (sink_templ, number);
      fresh->srcpad = gst_sieve_make_pad (src_templ, number);
      /* for the buffer path; the pair outlives the sink pad's streaming,
       * since releasing it deactivates the pad before freeing the pair */
      gst_pad_set_element_private (fresh->sinkpad, fresh.get ());
      (want_sink ? fresh->sink_requested : fresh->src_requested) = true;
      new_sinkpad = GST_PAD (gst_object_ref (fresh->sinkpad));
      new_srcpad = GST_PAD (gst_object_ref (fresh->srcpad));
      pad = GST_PAD (gst_object_ref (want_sink ? new_sinkpad : new_srcpad));
      pairs.emplace (number, std::move (fresh));
    }
  }

  if (taken) {
    GST_WARNING_OBJECT (self, "pad '%s' has been requested already", name);
    return nullptr;
  }

  if (new_sinkpad) {
    GST_DEBUG_OBJECT (self, "new pair %u", number);
    /* gst_element_add_pad activates the pads if the element is running */
    gboolean added = gst_element_add_pad (element, new_sinkpad);
    added = added && gst_element_add_pad (element, new_srcpad);
    if (!added) {
      GST_ERROR_OBJECT (self, "could not add the pads of pair %u", number);
      std::unique_ptr<SievePair> pair;
      {
        std::lock_guard<std::mutex> guard (self->priv->lock);
        auto it = self->priv->pairs.find (number);
        if (it != self->priv->pairs.end () && it->second->sinkpad == new_sinkpad) {
          pair = std::move (it->second);
          self->priv->pairs.erase (it);
        }
      }
      if (GST_OBJECT_PARENT (new_sinkpad) == GST_OBJECT_CAST (element))
        gst_element_remove_pad (element, new_sinkpad);
      gst_clear_object (&pad);
    }
    gst_object_unref (new_sinkpad);
    gst_object_unref (new_srcpad);
  }

  if (!pad)
    return nullptr;
  GST_DEBUG_OBJECT (self, "returning %" GST_PTR_FORMAT, pad);
  /* the element keeps the pad alive; GStreamer adds the caller's reference */
  gst_object_unref (pad);
  return pad;
}

static void
gst_sieve_release_pad (GstElement *element, GstPad *pad)
{
  GstSieve *self = GST_SIEVE (element);
  std::unique_ptr<SievePair> pair;
  {
    std::lock_guard<std::mutex> guard (self->priv->lock);
    auto &pairs = self->priv->pairs;
    for (auto it = pairs.begin (); it != pairs.end (); ++it) {
      if (it->second->sinkpad == pad || it->second->srcpad == pad) {
        pair = std::move (it->second);
        pairs.erase (it);
        break;
      }
    }
  }
  if (!pair) {
    GST_WARNING_OBJECT (self, "%" GST_PTR_FORMAT " is not a pad of the sieve", pad);
    return;
  }

  GST_DEBUG_OBJECT (self, "releasing pair %u", pair->number);
  /* Source side first: a streaming thread inside the pair then fails its next
   * push, and deactivating the sink side waits until that thread has left. */
  gst_pad_set_active (pair->srcpad, FALSE);
  gst_pad_set_active (pair->sinkpad, FALSE);
  gst_element_remove_pad (element, pair->sinkpad);
  gst_element_remove_pad (element, pair->srcpad);
}

static void
gst_sieve_finalize (GObject *object)
{
  GstSieve *self = GST_SIEVE (object);
  delete self->priv;
  self->priv = nullptr;
  G_OBJECT_CLASS (parent_class)->finalize (object);
}

static void
gst_sieve_class_init (GstSieveClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);

  gobject_class->finalize = gst_sieve_finalize;
  element_class->request_new_pad = GST_DEBUG_FUNCPTR (gst_sieve_request_new_pad);
  element_class->release_pad = GST_DEBUG_FUNCPTR (gst_sieve_release_pad);

  gst_element_class_add_static_pad_template (element_class, &sink_template);
  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class, "Sieve", "Generic",
      "Passes streams through request pad pairs unchanged, in the calling thread, "
      "and gives each stream its sticky events again after the pads were deactivated",
      "recordingbin developers");
}

static void
gst_sieve_init (GstSieve *self)
{
  self->priv = new GstSievePrivate;
}
