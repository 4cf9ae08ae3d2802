/* Rows of the dispatcher table: descriptor operations. One QVS_CALL(number, handler) a
 * call; see qvs_internal.h. */
QVS_CALL(3, qvs_sys_close)
QVS_CALL(22, qvs_sys_pipe)
QVS_CALL(32, qvs_sys_dup)
QVS_CALL(33, qvs_sys_dup2)
QVS_CALL(72, qvs_sys_fcntl)
QVS_CALL(73, qvs_sys_flock)
QVS_CALL(292, qvs_sys_dup3)
QVS_CALL(293, qvs_sys_pipe2)
