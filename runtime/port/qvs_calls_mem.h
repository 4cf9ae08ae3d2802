/* Rows of the dispatcher table: memory mappings. One QVS_CALL(number, handler) a
 * call; see qvs_internal.h. */
QVS_CALL(9, qvs_sys_mmap)
QVS_CALL(11, qvs_sys_munmap)
QVS_CALL(26, qvs_sys_msync)
QVS_CALL(28, qvs_sys_madvise)
