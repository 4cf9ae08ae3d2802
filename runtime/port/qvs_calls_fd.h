/* Rows of the dispatcher table: descriptor operations. One QVS_CALL(number, handler) a
 * call; see qvs_internal.h. */
