/* Listing the index: the recordings of a disk and what the index holds of
 * each, for tools. */
#ifndef __STRANDEL_LIST_H__
#define __STRANDEL_LIST_H__

#include "strandel.h"

G_BEGIN_DECLS

G_END_DECLS

#endif /* __STRANDEL_LIST_H__ */
