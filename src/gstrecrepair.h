/* The repair of recordings whose writer is gone: each is closed at the end
 * of the last whole frame in its last block's file.  Apart from the
 * adaptor, so that tools reach it without the plugin's elements. */
#ifndef __GST_REC_REPAIR_H__
#define __GST_REC_REPAIR_H__

#include <gst/gst.h>

G_BEGIN_DECLS

/* gst_rec_index_adaptor_repair_dead_recordings () (gstrecindexadaptor.h)
 * is the repair itself, in the caller's thread. */

/* Repairs @disk_id (NULL: "DefaultDiskId") on a thread of its own, unless
 * one already does; returns at once. */
void gst_rec_repair_start (const gchar *disk_id);

/* Waits until no repair started by gst_rec_repair_start () runs. */
void gst_rec_repair_wait (void);

G_END_DECLS

#endif /* __GST_REC_REPAIR_H__ */
