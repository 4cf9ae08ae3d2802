/* Rows of the dispatcher table: threads, futexes and clocks. One QVS_CALL(number, handler) a
 * call; see qvs_internal.h. */
QVS_CALL(60, qvs_sys_exit)
QVS_CALL(202, qvs_sys_futex)
