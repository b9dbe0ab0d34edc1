# Writes the update site of win_update_swap_tests, signed with the test
# publisher's key by the host's openssl (the Windows side has none):
# ver.txt offering V2 as the settings application, and the signatures of
# ver.txt and of V2.
#   cmake -DOPENSSL=... -DKEY=... -DV1=... -DV2=... -DOUT=dir -P sign_update_site.cmake
file(MD5 ${V1} md5_v1)
file(MD5 ${V2} md5_v2)
string(TOUPPER ${md5_v1} md5_v1)
string(TOUPPER ${md5_v2} md5_v2)
file(MAKE_DIRECTORY ${OUT})
file(WRITE ${OUT}/ver.txt "1.5.36.440=${md5_v1}#2.0.0.2=${md5_v2}#1.5.36.440=${md5_v1}")
foreach(pair "${OUT}/ver.txt;${OUT}/ver.txt.sig" "${V2};${OUT}/tarvexsettings.exe.sig")
  list(GET pair 0 in)
  list(GET pair 1 out)
  execute_process(COMMAND ${OPENSSL} pkeyutl -sign -rawin -inkey ${KEY} -in ${in} -out ${out}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl could not sign ${in}")
  endif()
endforeach()
