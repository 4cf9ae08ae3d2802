/* Rows of the dispatcher table: polling and its conversions. One QVS_CALL(number, handler) a
 * call; see qvs_internal.h. */
