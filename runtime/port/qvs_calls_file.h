/* Rows of the dispatcher table: file operations. One QVS_CALL(number, handler) a
 * call; see qvs_internal.h. */
QVS_CALL(0, qvs_sys_read)
QVS_CALL(1, qvs_sys_write)
QVS_CALL(19, qvs_sys_readv)
QVS_CALL(20, qvs_sys_writev)
