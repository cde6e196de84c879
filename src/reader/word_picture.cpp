// Placeholder until picture extraction lands.
#include "reader/document.h"

int32_t OLE_CALL iOLEgetWordPicture(OLEDocument *, int32_t, void *, int32_t) { return 0; }
