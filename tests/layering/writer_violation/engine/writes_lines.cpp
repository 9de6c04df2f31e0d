// A compute folder writing a line itself: the layering check refuses it.
#include "textio/units.h"
