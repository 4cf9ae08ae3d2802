/* Rows of the dispatcher table: polling and its conversions. One QVS_CALL(number, handler) a
 * call; see qvs_internal.h. */
QVS_CALL(7, qvs_sys_poll)
QVS_CALL(23, qvs_sys_select)
QVS_CALL(270, qvs_sys_pselect6)
QVS_CALL(271, qvs_sys_ppoll)
