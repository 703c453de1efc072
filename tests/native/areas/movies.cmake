# Movies: the Ogg Theora header, index and packet path over the host's libtheora and libogg.
kelvra_native_libraries(theora ogg)

kelvra_fuzz_target(movie_theora fuzz/MovieTheoraFuzz.cpp)
