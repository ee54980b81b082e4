# The scenario cases on one target: the press-and-faults file and a four-day slice of the
# generated year (seed 7), each replayed by the runner in a world of its own.
function(doorbell_scenario_cases target host_build qemu_build labels)
  set(runner ${PROJECT_SOURCE_DIR}/world/scenario/doorbell_scenario.py)
  set(dir ${PROJECT_SOURCE_DIR}/tests/e2e/scenario)
  set(args --target ${target} --build-dir ${host_build})
  if(qemu_build)
    list(APPEND args --qemu-build ${qemu_build})
  endif()
  add_test(NAME scenario.${target}.press_and_faults
    COMMAND ${Python3_EXECUTABLE} ${runner} run ${dir}/press_and_faults.json ${args})
  add_test(NAME scenario.${target}.year_slice
    COMMAND ${Python3_EXECUTABLE} ${dir}/year_slice.py ${args})
  set_tests_properties(scenario.${target}.press_and_faults scenario.${target}.year_slice PROPERTIES
    LABELS "${labels}" SKIP_RETURN_CODE 77 TIMEOUT 300 PROCESSORS 2)
endfunction()
