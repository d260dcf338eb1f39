/* What a muxer takes as it comes, asked of the muxer itself: its sink pad
 * templates, and the output of the parsers that are installed.  The
 * recorder asks it of matroskamux (the recording bin's muxer), the export
 * of the target's muxer. */
#include "recbin.h"

#include <string.h>

void
recbin_mux_route_clear (RecbinMuxRoute *route)
{
  g_clear_pointer (&route->templ, g_free);
  g_clear_pointer (&route->parser, g_free);
}

static gboolean
template_counts (GstStaticPadTemplate *templ, const char *kinds)
{
  if (templ->direction != GST_PAD_SINK)
    return FALSE;
  if (!kinds)
    return TRUE;
  g_auto (GStrv) prefixes = g_strsplit (kinds, " ", -1);
  for (guint i = 0; prefixes[i]; i++)
    if (*prefixes[i] && g_str_has_prefix (templ->name_template, prefixes[i]))
      return TRUE;
  return FALSE;
}

/* The first sink template of @mux that @caps fits: as a subset where
 * @exact (fixed caps must be accepted as they are), else where they meet. */
static const char *
matching_template (GstElementFactory *mux, const GstCaps *caps, const char *kinds, gboolean exact)
{
  for (const GList *l = gst_element_factory_get_static_pad_templates (mux); l; l = l->next) {
    GstStaticPadTemplate *templ = l->data;
    if (!template_counts (templ, kinds))
      continue;
    g_autoptr (GstCaps) accepted = gst_static_caps_get (&templ->static_caps);
    gboolean fits =
        exact ? gst_caps_is_subset (caps, accepted) : gst_caps_can_intersect (caps, accepted);
    if (fits)
      return templ->name_template;
  }
  return NULL;
}

/* The union of @factory's source templates. */
static GstCaps *
source_caps (GstElementFactory *factory)
{
  GstCaps *all = gst_caps_new_empty ();
  for (const GList *l = gst_element_factory_get_static_pad_templates (factory); l; l = l->next) {
    GstStaticPadTemplate *templ = l->data;
    if (templ->direction == GST_PAD_SRC)
      all = gst_caps_merge (all, gst_static_caps_get (&templ->static_caps));
  }
  return all;
}

/* @caps without the fields that describe only the stream's packaging,
 * which a parser converts (H.264 byte-stream to avc, AAC in ADTS to raw). */
static GstCaps *
without_packaging (const GstCaps *caps)
{
  static const char *fields[] = {"stream-format", "alignment", "parsed", "framed", "codec_data"};
  GstCaps *copy = gst_caps_copy (caps);
  for (guint i = 0; i < gst_caps_get_size (copy); i++) {
    GstStructure *s = gst_caps_get_structure (copy, i);
    for (guint f = 0; f < G_N_ELEMENTS (fields); f++)
      gst_structure_remove_field (s, fields[f]);
  }
  return copy;
}

/* The parser (highest rank first) that takes @caps and can give them in a
 * form that a template of @mux takes; its template in @templ. */
static gchar *
find_parser (GstElementFactory *mux, const GstCaps *caps, const char *kinds, const char **templ)
{
  g_autolist (GstElementFactory) parsers =
      gst_element_factory_list_get_elements (GST_ELEMENT_FACTORY_TYPE_PARSER, GST_RANK_MARGINAL);
  g_autolist (GstElementFactory) fitting =
      gst_element_factory_list_filter (parsers, caps, GST_PAD_SINK, FALSE);
  fitting = g_list_sort (fitting, gst_plugin_feature_rank_compare_func);
  g_autoptr (GstCaps) loose = without_packaging (caps);
  gchar *found = NULL;
  for (const GList *l = fitting; l && !found; l = l->next) {
    GstElementFactory *parser = l->data;
    g_autoptr (GstCaps) out = source_caps (parser);
    g_autoptr (GstCaps) given = gst_caps_intersect (out, loose);
    /* it gives something else than this stream */
    if (gst_caps_is_empty (given))
      continue;
    const char *name = matching_template (mux, given, kinds, FALSE);
    if (name) {
      *templ = name;
      found = g_strdup (GST_OBJECT_NAME (parser));
    }
  }
  return found;
}

gchar *
recbin_mux_parser_for (GstElementFactory *mux, const GstCaps *caps, const char *kinds)
{
  const char *templ = NULL;
  return find_parser (mux, caps, kinds, &templ);
}

gboolean
recbin_mux_route (GstElementFactory *mux, const GstCaps *caps, const char *kinds, gboolean parse,
    RecbinMuxRoute *route)
{
  memset (route, 0, sizeof *route);
  if (!caps || gst_caps_is_empty (caps) || gst_caps_is_any (caps))
    return FALSE;
  const char *templ = NULL;
  if (parse && (route->parser = find_parser (mux, caps, kinds, &templ))) {
    route->templ = g_strdup (templ);
    return TRUE;
  }
  templ = matching_template (mux, caps, kinds, gst_caps_is_fixed (caps));
  if (templ) {
    route->templ = g_strdup (templ);
    return TRUE;
  }
  if (parse)
    return FALSE;
  route->parser = find_parser (mux, caps, kinds, &templ);
  if (!route->parser)
    return FALSE;
  route->templ = g_strdup (templ);
  return TRUE;
}

gchar *
recbin_timestamper_for (const GstCaps *caps)
{
  /* of no factory type that a list can ask for, so all of them */
  g_autolist (GstElementFactory) all =
      gst_registry_get_feature_list (gst_registry_get (), GST_TYPE_ELEMENT_FACTORY);
  g_autolist (GstElementFactory) fitting =
      gst_element_factory_list_filter (all, caps, GST_PAD_SINK, FALSE);
  gchar *found = NULL;
  for (const GList *l = fitting; l && !found; l = l->next) {
    GstElementFactory *factory = l->data;
    /* neither a decoder nor a parser: only these are loaded to be asked */
    const char *klass = gst_element_factory_get_metadata (factory, GST_ELEMENT_METADATA_KLASS);
    if (g_strcmp0 (klass, "Codec/Video") != 0)
      continue;
    g_autoptr (GstPluginFeature) loaded = gst_plugin_feature_load (GST_PLUGIN_FEATURE (factory));
    GType base = g_type_from_name ("GstCodecTimestamper");
    if (loaded && base
        && g_type_is_a (gst_element_factory_get_element_type (GST_ELEMENT_FACTORY (loaded)), base))
      found = g_strdup (GST_OBJECT_NAME (factory));
  }
  return found;
}

static const RecbinContainer containers[] = {
    {"Matroska", "matroskamux", NULL, FALSE},
    {"Matroska audio", "matroskamux", "audio_", FALSE},
    {"WebM", "webmmux", NULL, FALSE},
    {"MP4", "mp4mux", NULL, TRUE},
    {"QuickTime", "qtmux", NULL, TRUE},
};

static const char *extensions[] = {"mkv", "mka", "webm", "mp4", "mov"};

const RecbinContainer *
recbin_container_for (const char *path)
{
  g_autofree gchar *base = g_path_get_basename (path);
  const char *dot = strrchr (base, '.');
  if (!dot || dot == base)
    return NULL;
  for (guint i = 0; i < G_N_ELEMENTS (extensions); i++)
    if (g_ascii_strcasecmp (dot + 1, extensions[i]) == 0)
      return &containers[i];
  return NULL;
}

const char *
recbin_container_extensions (void)
{
  return ".mkv, .mka, .webm, .mp4 or .mov";
}

gchar *
recbin_caps_brief (const GstCaps *caps)
{
  if (!caps || gst_caps_get_size (caps) == 0)
    return g_strdup ("unknown");
  const GstStructure *s = gst_caps_get_structure (caps, 0);
  gint width, height;
  if (gst_structure_get_int (s, "width", &width) && gst_structure_get_int (s, "height", &height))
    return g_strdup_printf ("%s %dx%d", gst_structure_get_name (s), width, height);
  return g_strdup (gst_structure_get_name (s));
}
