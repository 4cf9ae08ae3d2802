/* Rows of the dispatcher table: threads, futexes and clocks. One QVS_CALL(number, handler) a
 * call; see qvs_internal.h. */
