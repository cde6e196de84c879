/* The shared library's code comes from lmolefio_core; a target needs one source of its own. */
typedef int lmolefio_shared_object;
